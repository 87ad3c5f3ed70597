// kvd-check -prom replaces its file in one step: a reader that reads it over and over while
// kvd-check rewrites it, as a node exporter's scrapes do, only ever finds whole metrics.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kvd/testing/files.h"
#include "kvd/testing/queue_file.h"
#include "tests/support/spawn_util.h"

namespace kvd {
namespace {

using kvd::testing::ChildOutcome;
using kvd::testing::TempDir;

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

TEST(PromAtomicTest, AReaderNeverFindsAPartialFile) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir.Path() + "/q").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir.Path() + "/textfile").c_str(), 0755), 0);
  // Enough files for metrics of several hundred KiB, written in many pieces.
  for (int i = 1; i <= 300; ++i) {
    dir.Write("q/s.d.m." + std::to_string(i) + ".log", kvd::testing::QueueFile({"a", "b", "c"}));
  }
  const std::string metrics = dir.Path() + "/textfile/kvd.prom";
  const std::vector<std::string> args = {"-q", "-prom", metrics, dir.Path() + "/q"};
  const ChildOutcome first = kvd::testing::RunBinary(kvd::testing::KvdCheckBinary(), args, {}, dir.Path());
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string whole = kvd::testing::ReadFileBytes(metrics);
  ASSERT_GT(whole.size(), 256u * 1024);
  const std::string head = whole.substr(0, whole.find('\n') + 1);
  const std::string tail = "\nkvd_check_files{status=\"4\"} 0\n";

  // Fewer under a checker, where each run takes seconds and is read across all the same.
  const int runs = kvd::testing::UnderChecker() ? 4 : 15;
  std::atomic<bool> done = false;
  std::atomic<int> rewrites = 0;
  std::thread writer([&] {
    for (int i = 0; i < runs; ++i) {
      if (kvd::testing::RunBinary(kvd::testing::KvdCheckBinary(), args, {}, dir.Path()).status == 0) ++rewrites;
    }
    done = true;
  });
  int reads = 0;
  int partial = 0;
  while (!done) {
    const std::string seen = kvd::testing::ReadFileBytes(metrics);
    ++reads;
    const bool complete = seen.rfind(head, 0) == 0 && seen.ends_with(tail) && seen.size() + 64 > whole.size() &&
                          seen.size() < whole.size() + 64;
    if (!complete) ++partial;
  }
  writer.join();
  EXPECT_EQ(rewrites, runs);
  EXPECT_EQ(partial, 0) << "of " << reads << " reads";
  EXPECT_GT(reads, runs);
  // Nothing is left beside it.
  EXPECT_EQ(namesIn(dir.Path() + "/textfile"), std::vector<std::string>{"kvd.prom"});
}

// A node exporter reading the file as another user: the real umask of the run must not take
// away the bits the file had, and a link into the exporter's directory stays a link.
TEST(PromAtomicTest, TheFileKeepsItsModeAndItsLinkUnderAStrictUmask) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir.Path() + "/q").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir.Path() + "/textfile").c_str(), 0755), 0);
  dir.Write("q/s.d.m.1.log", kvd::testing::QueueFile({"a"}));
  const std::string metrics = dir.Write("textfile/kvd.prom", "previous\n");
  ASSERT_EQ(::chmod(metrics.c_str(), 0644), 0);
  const std::string link = dir.Path() + "/kvd.prom";
  ASSERT_EQ(::symlink("textfile/kvd.prom", link.c_str()), 0);
  for (const std::string& named : {metrics, link}) {
    SCOPED_TRACE(named);
    const mode_t previous = ::umask(077);
    const ChildOutcome got = kvd::testing::RunBinary(kvd::testing::KvdCheckBinary(),
                                                     {"-q", "-prom", named, dir.Path() + "/q"}, {}, dir.Path());
    ::umask(previous);
    ASSERT_EQ(got.status, 0) << got.err;
    struct stat st {};
    ASSERT_EQ(::stat(metrics.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_NE(kvd::testing::ReadFileBytes(metrics).find("kvd_check_files"), std::string::npos);
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
  EXPECT_EQ(namesIn(dir.Path() + "/textfile"), std::vector<std::string>{"kvd.prom"});
}

}  // namespace
}  // namespace kvd
