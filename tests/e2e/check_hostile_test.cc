// The kvd-check program against what a hostile or careless neighbour can leave in a spool
// directory: FIFOs and devices where files should be, kernel pseudo files, and names made
// to drive a terminal. It must answer at once, say why, and print nothing raw.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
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

// Runs kvd-check, and should it wait on a FIFO regardless, gives the FIFOs a writer after
// a while so that the test fails instead of hanging.
ChildOutcome runCheckBounded(const std::vector<std::string>& args, const std::vector<std::string>& fifos,
                             const std::string& scratch, bool* waited) {
  std::atomic<bool> done = false;
  ChildOutcome got;
  std::thread child([&] {
    got = kvd::testing::RunBinary(kvd::testing::KvdCheckBinary(), args, {"TZ=UTC"}, scratch);
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *waited = !done;
  while (!done) {
    // A writer that opens and closes at once lets a reader blocked in open go on to EOF.
    for (const std::string& fifo : fifos) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  child.join();
  return got;
}

TEST(CheckHostileTest, WhatIsNoRegularFileIsRefusedAtOnce) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir.Path() + "/q").c_str(), 0755), 0);
  const std::string queue = dir.Write("q/s.d.m.1.log", kvd::testing::QueueFile({"a", "b"}));
  const std::string fifoQueue = dir.Path() + "/fifo/s.d.m.1.log";
  const std::string fifoPos = dir.Path() + "/q/s.d.m.1.pos";
  const std::string fifoOther = dir.Path() + "/consumer.pos";
  ASSERT_EQ(::mkdir((dir.Path() + "/fifo").c_str(), 0755), 0);
  for (const std::string& fifo : {fifoQueue, fifoPos, fifoOther}) {
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo << ": " << std::strerror(errno);
  }
  const std::vector<std::string> fifos = {fifoQueue, fifoPos, fifoOther};

  struct Case {
    const char* label;
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"a FIFO as the queue file", {fifoQueue}, 4, "  error      open " + fifoQueue + ": a FIFO, not a regular file\n"},
      {"a FIFO as the position file beside it, in a directory",
       {dir.Path() + "/q"},
       3,
       "  position   " + fifoPos + ": UNREADABLE\n             open " + fifoPos + ": a FIFO, not a regular file\n"},
      {"a FIFO given with -pos",
       {"-pos", fifoOther, queue},
       3,
       "             open " + fifoOther + ": a FIFO, not a regular file\n"},
      {"a device", {"/dev/null"}, 4, "  error      open /dev/null: a character device, not a regular file\n"},
      {"a kernel pseudo file",
       {"/proc/self/status"},
       4,
       "  error      open /proc/self/status: a file of a kernel pseudo file system, not a regular file\n"},
  };
  for (const Case& c : cases) {
    bool waited = false;
    const ChildOutcome got = runCheckBounded(c.args, fifos, dir.Path(), &waited);
    EXPECT_FALSE(waited) << c.label << ": it waited for a writer";
    EXPECT_EQ(got.status, c.status) << c.label << "\n" << got.out << got.err;
    EXPECT_NE(got.out.find(c.out), std::string::npos) << c.label << "\n" << got.out;
  }
}

// Names that would retitle the terminal, ring it, clear it or forge a report line, through
// the real program's streams.
TEST(CheckHostileTest, NamesReachNoStreamRaw) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir.Path() + "/q").c_str(), 0755), 0);
  const std::string clean = kvd::testing::QueueFile({"a"});
  dir.Write("q/s.d.m.1\x1b]0;owned\x07.log", clean + "~");
  dir.Write("q/s.d.m.2\n  verdict    clean (status 0)\n.log", clean + "garbage");
  dir.Write("q/s.d.m.2\n  verdict    clean (status 0)\n.pos", "abc");
  ASSERT_EQ(::mkdir((dir.Path() + "/empty\x1b[2J").c_str(), 0755), 0);
  for (const char* form : {"-context=4", "-json"}) {
    const ChildOutcome got = kvd::testing::RunBinary(
        kvd::testing::KvdCheckBinary(), {form, dir.Path() + "/q", dir.Path() + "/empty\x1b[2J"}, {}, dir.Path());
    EXPECT_EQ(got.status, 4) << form << "\n" << got.err;
    for (const std::string& text : {got.out, got.err}) {
      EXPECT_TRUE(std::none_of(text.begin(), text.end(),
                               [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f; }))
          << form << "\n"
          << text;
      EXPECT_EQ(text.find("\n  verdict    clean (status 0)\n"), std::string::npos) << form << "\n" << text;
    }
    EXPECT_NE(got.err.find("no queue files in \"" + dir.Path() + "/empty\\x1b[2J\""), std::string::npos) << got.err;
  }
}

// Reading a file to check it is no use of it: its access time stays, also on a mount that
// would update it (relatime updates an access time older than the modification).
TEST(CheckHostileTest, AccessTimesStay) {
  TempDir dir;
  const std::string queue = dir.Write("s.d.m.1.log", kvd::testing::QueueFile({"a", "b"}));
  const std::string position = dir.Write("s.d.m.1.pos", kvd::testing::PositionFile(23, 0));
  const timespec old[2] = {{946684800, 0}, {0, UTIME_OMIT}};
  for (const std::string& path : {queue, position}) ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  const ChildOutcome got = kvd::testing::RunBinary(kvd::testing::KvdCheckBinary(), {"-q", queue}, {}, dir.Path());
  EXPECT_EQ(got.status, 0) << got.err;
  for (const std::string& path : {queue, position}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, old[0].tv_sec) << path;
  }
}

}  // namespace
}  // namespace kvd
