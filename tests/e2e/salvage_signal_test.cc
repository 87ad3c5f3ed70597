// kvd-check stopped by a signal in the middle of a salvage: the real program, a file large
// enough for the copy to take a while, and the signal sent once the copy has begun. Under
// scripts/valgrind.sh the program runs under memcheck.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvd/base/file_system.h"
#include "kvd/testing/files.h"
#include "kvd/testing/queue_file.h"
#include "tests/support/spawn_util.h"

extern char** environ;

namespace kvd {
namespace {

using kvd::testing::TempDir;

// A queue file of about `bytes` that ends in a torn tail, so that it needs a copy of
// nearly all of it.
std::string writeTornQueueFile(const std::string& path, int64_t bytes) {
  testing::QueueFileWriter writer(path, testing::ExampleHeader());
  const std::string payload(4096, 'p');
  for (int64_t written = 0; written < bytes; written += static_cast<int64_t>(payload.size())) writer.Add(payload);
  EXPECT_TRUE(writer.Close().Ok());
  std::FILE* file = std::fopen(path.c_str(), "ab");
  EXPECT_NE(file, nullptr);
  if (file != nullptr) {
    const std::string torn = testing::Record("cut short").substr(0, 8);
    std::fwrite(torn.data(), 1, torn.size(), file);
    std::fclose(file);
  }
  return path;
}

// Waits for the process `pid` to hold a file open in `dir`, the copy being written, with a
// name or none yet; false when it ends first or the time runs out.
bool awaitCopyUnderWay(pid_t pid, const std::string& dir, std::chrono::seconds limit) {
  const std::string in = OSFileSystem().RealPath(dir).Value() + "/";
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int raw = 0;
    if (::waitpid(pid, &raw, WNOHANG) != 0) return false;
    const Result<std::vector<std::string>> open = OSFileSystem().ListDirectory(fds);
    for (const std::string& fd : open.Ok() ? open.Value() : std::vector<std::string>{}) {
      const Result<std::string> target = OSFileSystem().ReadLink(fds + "/" + fd);
      if (target.Ok() && target.Value().starts_with(in)) return true;
    }
    ::usleep(1000);
  }
  return false;
}

TEST(SalvageSignalTest, AnInterruptedCopyLeavesNothingBehind) {
  TempDir in;
  TempDir out;
  TempDir scratch;
  // Under a checker the program is slow enough for a smaller file to be copied a while.
  const int64_t size = testing::UnderChecker() ? int64_t{20} << 20 : int64_t{200} << 20;
  const std::string path = writeTornQueueFile(in.Path() + "/s.d.m.1.log", size);

  const pid_t pid =
      testing::StartBinary(testing::KvdCheckBinary(), {"-q", "-salvage", out.Path(), path}, scratch.Path());
  ASSERT_GT(pid, 0);
  const bool copying = awaitCopyUnderWay(pid, out.Path(), std::chrono::seconds(testing::UnderChecker() ? 600 : 120));

  // Stopped first, so that the interrupt surely finds the copy under way.
  if (copying) {
    ::kill(pid, SIGSTOP);
    ::kill(pid, SIGINT);
    ::kill(pid, SIGCONT);
  } else {
    ::kill(pid, SIGKILL);
  }
  int raw = 0;
  ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
  ASSERT_TRUE(copying) << testing::ReadFileBytes(scratch.Path() + "/child.stderr");
  EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGINT) << "status " << raw;
  EXPECT_EQ(OSFileSystem().ListDirectory(out.Path()).Value(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kvd
