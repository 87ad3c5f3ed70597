// kvd-tail as a process: what only a real one shows, its signals and a pipe whose reader
// goes away, with a writer appending beside it. Under scripts/valgrind.sh the program runs
// under memcheck.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvd/testing/files.h"
#include "kvd/testing/queue_file.h"
#include "tests/support/spawn_util.h"

extern char** environ;

namespace kvd {
namespace {

using kvd::testing::TempDir;
using std::chrono::seconds;

seconds patience() { return seconds(testing::UnderChecker() ? 300 : 30); }

// kvd-tail with `args`, its standard output a pipe whose reading end `out` is the test's,
// its standard error a file in `scratch`; with the signals at their defaults whatever the
// test runner left them at, SIGPIPE included, so that the program's own handling is tested.
struct Tail {
  pid_t pid = -1;
  int out = -1;
  std::string errPath;

  Tail(const std::vector<std::string>& args, const std::string& scratch) : errPath(scratch + "/child.stderr") {
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec $KVD_DUMP_PREFIX \"$0\" \"$@\"", testing::KvdTailBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (posix_spawn(&pid, pointers[0], &actions, &attributes, pointers.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[1]);
    out = fds[0];
  }
  ~Tail() {
    if (out >= 0) ::close(out);
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // Reads until what has come holds `text`; false when the output ends or the time runs out
  // first.
  bool ReadUntil(const std::string& text, std::string* seen) {
    const auto deadline = std::chrono::steady_clock::now() + patience();
    while (seen->find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pollfd ready{out, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(out, buffer, sizeof buffer);
      if (n <= 0) return false;
      seen->append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  void CloseOutput() {
    ::close(out);
    out = -1;
  }

  // The raw wait status, or -1 when the process has not ended in time.
  int Wait() {
    const auto deadline = std::chrono::steady_clock::now() + patience();
    while (std::chrono::steady_clock::now() < deadline) {
      int raw = 0;
      const pid_t done = ::waitpid(pid, &raw, WNOHANG);
      if (done == pid) {
        pid = -1;
        return raw;
      }
      ::usleep(10000);
    }
    return -1;
  }

  std::string Err() const { return testing::ReadFileBytes(errPath); }
};

void append(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST(TailBinaryTest, FollowsAWriterAcrossRotationUntilSIGTERM) {
  TempDir dir;
  TempDir scratch;
  const std::string path = dir.Write("s.d.m.1.log", testing::QueueFile({"a"}));
  Tail tail({"-f", "-raw", path}, scratch.Path());
  ASSERT_GT(tail.pid, 0);
  std::string seen;
  ASSERT_TRUE(tail.ReadUntil("a\n", &seen)) << seen;
  // A record in pieces, the first of which cuts its prefix.
  const std::string record = testing::Record("b");
  append(path, record.substr(0, 3));
  append(path, record.substr(3));
  ASSERT_TRUE(tail.ReadUntil("b\n", &seen)) << seen;
  (void)dir.Write("s.d.m.2.log", testing::QueueFile({"c"}));
  ASSERT_TRUE(tail.ReadUntil("c\n", &seen)) << seen;
  EXPECT_EQ(seen, "a\nb\nc\n");
  ::kill(tail.pid, SIGTERM);
  const int raw = tail.Wait();
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 143) << "status " << raw;
  EXPECT_EQ(tail.Err(), "note: the queue moved on from " + path + " to " + dir.Path() +
                            "/s.d.m.2.log: following it from its first record\n");
}

// As `kvd-tail ... | head`: the reader goes while the command waits, with nothing to write,
// and while it writes a long catch-up. Either way it ends at once, quietly, with status 0.
TEST(TailBinaryTest, AReaderGoingAwayEndsItQuietly) {
  TempDir dir;
  TempDir scratch;
  std::vector<std::string> many;
  for (int i = 0; i < 200000; ++i) many.push_back("record " + std::to_string(i));
  const std::string path = dir.Write("s.d.m.1.log", testing::QueueFile(many));
  for (const bool follow : {true, false}) {
    SCOPED_TRACE(follow ? "waiting" : "writing");
    Tail tail(follow ? std::vector<std::string>{"-f", "-raw", "-n", "1", path}
                     : std::vector<std::string>{"-raw", "-n", "+1", path},
              scratch.Path());
    ASSERT_GT(tail.pid, 0);
    std::string seen;
    ASSERT_TRUE(tail.ReadUntil(follow ? "record 199999\n" : "record 0\n", &seen)) << seen;
    tail.CloseOutput();
    const int raw = tail.Wait();
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << "status " << raw;
    EXPECT_EQ(tail.Err(), "");
  }
}

}  // namespace
}  // namespace kvd
