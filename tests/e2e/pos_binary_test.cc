// kvd-pos as a process: the undo line it prints, run by a real shell, and a real process
// holding the position file open, seen or, by another user, not. Under scripts/valgrind.sh the program runs under
// memcheck.
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvd/base/file_system.h"
#include "kvd/testing/files.h"
#include "kvd/testing/queue_file.h"
#include "tests/support/spawn_util.h"

extern char** environ;

namespace kvd {
namespace {

using kvd::testing::PositionFile;
using kvd::testing::QueueFile;
using kvd::testing::TempDir;

// An unset variable gives an empty string, since building a std::string from a null pointer is
// undefined.
std::string posBinary() {
  const char* binary = std::getenv("KVD_POS");
  return binary != nullptr ? binary : "";
}

// A consumer's file as it is between two commits: written a while ago.
std::string consumerFile(const TempDir& dir, const std::string& name, const std::string& bytes) {
  const std::string path = dir.Write(name, bytes);
  // Access and modification time both go back an hour, so the file does not look freshly written
  // to the runs that pass no -idle.
  const struct timeval anHourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ::utimes(path.c_str(), anHourAgo);
  return path;
}

TEST(PosBinaryTest, TheUndoLineRunByAShellGivesBackTheOldBytes) {
  const TempDir dir;
  const std::string queue = dir.Write("s.d.m.1.log", QueueFile({"a", "poison", "c"}));
  // The header takes 23 bytes and a record 6 more than its payload, so "a" ends at 23 + 7 = 30
  // with one event consumed. Stepping over "poison" adds 12 and one event, which gives the 42 and
  // 2 expected below.
  const std::string old = PositionFile(30, 1);
  const std::string pos = consumerFile(dir, "s.d.m.1.pos", old);
  const testing::ChildOutcome written =
      testing::RunBinary(posBinary(), {"-set", "+1", "-write", queue}, {}, dir.Path());
  ASSERT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(testing::ReadFileBytes(pos), PositionFile(42, 2));
  const size_t at = written.out.find("  undo       ");
  ASSERT_NE(at, std::string::npos) << written.out;
  // The label searched for is 13 characters long, so the command starts at `at` + 13 and runs up
  // to the newline.
  const std::string undo = written.out.substr(at + 13, written.out.find('\n', at) - at - 13);
  EXPECT_EQ(undo, "kvd-pos -set offset:30 -events 1 -idle 0 -write " + queue);

  // As an operator pastes it, with the program found on the PATH.
  const std::string binary = posBinary();
  // The undo line names the program without a directory, so the tested binary's own directory goes
  // first, ahead of any installed copy.
  const std::string path = "PATH=" + binary.substr(0, binary.rfind('/')) + ":" + std::getenv("PATH");
  const testing::ChildOutcome undone = testing::RunBinary("/bin/sh", {"-c", undo}, {path}, dir.Path());
  ASSERT_EQ(undone.status, 0) << undone.err;
  EXPECT_EQ(testing::ReadFileBytes(pos), old);
  // No temporary file is left beside it.
  std::vector<std::string> names = OSFileSystem().ListDirectory(dir.Path()).Value();
  // A directory listing comes in no fixed order, so it is sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"child.stderr", "child.stdout", "s.d.m.1.log", "s.d.m.1.pos"}));
}

// A consumer between two commits: a child of the test that holds the file open, killed
// when it goes.
class Holder {
 public:
  explicit Holder(const std::string& path) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(path.c_str(), O_RDWR);
      (void)!::write(ready[1], fd >= 0 ? "y" : "n", 1);
      ::pause();
      ::_exit(0);
    }
    char c = 'n';
    if (pid_ > 0 && (::read(ready[0], &c, 1) != 1 || c != 'y')) stop();
    ::close(ready[0]);
    ::close(ready[1]);
  }
  ~Holder() { stop(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  // The child's process ID, or -1 when it could not be started or open the file.
  pid_t Pid() const { return pid_; }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
};

TEST(PosBinaryTest, ARunningConsumerHoldingTheFileIsRefused) {
  const TempDir dir;
  const std::string queue = dir.Write("s.d.m.1.log", QueueFile({"a", "b"}));
  const std::string pos = consumerFile(dir, "s.d.m.1.pos", PositionFile(23, 0));
  const Holder consumer(pos);
  ASSERT_GT(consumer.Pid(), 0);
  const testing::ChildOutcome refused =
      testing::RunBinary(posBinary(), {"-set", "end", "-write", queue}, {}, dir.Path());
  EXPECT_EQ(refused.status, 4);
  EXPECT_NE(refused.err.find("held open by process " + std::to_string(consumer.Pid()) + ";"), std::string::npos)
      << refused.err;
  EXPECT_EQ(testing::ReadFileBytes(pos), PositionFile(23, 0));
}

// Run as a user who may not look into root's processes, with a root process holding the
// file: the guard says what it could not see, and refuses when root owns the file.
TEST(PosBinaryTest, AnUnprivilegedUserIsToldOfTheProcessesItCouldNotSee) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root, to hold the file in a process of root's and run kvd-pos as another user";
  std::string setpriv;
  for (const char* candidate : {"/usr/bin/setpriv", "/bin/setpriv"}) {
    if (::access(candidate, X_OK) == 0) setpriv = candidate;
  }
  if (setpriv.empty()) GTEST_SKIP() << "needs setpriv (util-linux) to run kvd-pos as another user";
  constexpr uid_t nobody = 65534;
  const std::string notLookedInto = "could not look into ";
  const struct {
    const char* label;
    uid_t owner;
    int status;
    std::string err;  // what it holds
  } cases[] = {
      {"root's file", 0, 4, " of root, who owns the file: run as root to see them; stop the consumer first"},
      {"the user's own file", nobody, 0, " of root: run as root to see them\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const TempDir dir;
    const TempDir scratch;
    ASSERT_EQ(::chmod(dir.Path().c_str(), c.owner == 0 ? 0755 : 0777), 0);
    const std::string queue = dir.Write("s.d.m.1.log", QueueFile({"a", "b"}));
    const std::string pos = consumerFile(dir, "s.d.m.1.pos", PositionFile(23, 0));
    ASSERT_EQ(::chown(pos.c_str(), c.owner, c.owner), 0);
    const Holder consumer(pos);
    ASSERT_GT(consumer.Pid(), 0);
    const std::vector<std::string> asNobody = {"--reuid=" + std::to_string(nobody), "--regid=" + std::to_string(nobody),
                                               "--clear-groups"};
    std::vector<std::string> probe = asNobody;
    probe.insert(probe.end(), {"/bin/sh", "-c", "test -x \"$0\" && test -r \"$1\"", posBinary(), pos});
    // Memcheck's logs are written where only root may, so the program runs bare.
    if (testing::RunBinary(setpriv, probe, {"KVD_DUMP_PREFIX="}, scratch.Path()).status != 0) {
      GTEST_SKIP() << "the unprivileged user cannot reach the program or the temporary directory";
    }
    std::vector<std::string> args = asNobody;
    args.insert(args.end(), {posBinary(), "-set", "end", "-write", queue});
    const testing::ChildOutcome got = testing::RunBinary(setpriv, args, {"KVD_DUMP_PREFIX="}, scratch.Path());
    EXPECT_EQ(got.status, c.status) << got.err;
    EXPECT_TRUE(got.err.starts_with(c.status == 0 ? "writing " + pos + " unseen by some processes: " + notLookedInto
                                                  : "refusing to write " + pos + ": " + notLookedInto))
        << got.err;
    EXPECT_NE(got.err.find(c.err), std::string::npos) << got.err;
    EXPECT_EQ(testing::ReadFileBytes(pos), c.status == 0 ? PositionFile(37, 2) : PositionFile(23, 0));
  }
}

// Two kvd-pos moving the same position at once: the second to come must see the first's
// write, never plan from the same old bytes and write over it.
TEST(PosBinaryTest, TwoWritersAtOnceNeverBothMoveFromTheSameOldPosition) {
  const TempDir dir;
  const std::string queue = dir.Write("s.d.m.1.log", QueueFile({"a", "b", "c"}));
  const std::string from = "undo       kvd-pos -set offset:23 ";
  // -force: each would otherwise see the other holding the file open, and refuse.
  const std::vector<std::string> args = {"-set", "+1", "-idle", "0", "-force", "-write", queue};
  const int rounds = testing::UnderChecker() ? 8 : 40;
  int bothFromTheStart = 0;
  int oneRefused = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::string pos = consumerFile(dir, "s.d.m.1.pos", PositionFile(23, 0));
    const TempDir scratchA;
    const TempDir scratchB;
    testing::ChildOutcome a;
    testing::ChildOutcome b;
    std::thread first([&] { a = testing::RunBinary(posBinary(), args, {}, scratchA.Path()); });
    std::thread second([&] { b = testing::RunBinary(posBinary(), args, {}, scratchB.Path()); });
    first.join();
    second.join();
    ASSERT_TRUE(a.status == 0 || b.status == 0) << a.err << b.err;
    if (a.status != 0 || b.status != 0) {
      ++oneRefused;
      const std::string& err = a.status != 0 ? a.err : b.err;
      EXPECT_NE(err.find("nothing written: "), std::string::npos) << err;
      EXPECT_EQ(testing::ReadFileBytes(pos), PositionFile(30, 1));
    } else if (a.out.find(from) != std::string::npos && b.out.find(from) != std::string::npos) {
      ++bothFromTheStart;
    } else {
      EXPECT_EQ(testing::ReadFileBytes(pos), PositionFile(37, 2));
    }
  }
  EXPECT_EQ(bothFromTheStart, 0) << "of " << rounds << " rounds, " << oneRefused << " with one refused";
  std::vector<std::string> names = OSFileSystem().ListDirectory(dir.Path()).Value();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"s.d.m.1.log", "s.d.m.1.pos"}));
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names = OSFileSystem().ListDirectory(dir).Value();
  std::sort(names.begin(), names.end());
  return names;
}

// SIGKILL, which no handler sees, in the one moment a writer's new file has a name: once
// it is whole, before the rename. The next write removes what was left.
TEST(PosBinaryTest, AWriterKilledBeforeItsRenameLeavesNoStrayPastTheNextWrite) {
  const TempDir dir;
  const TempDir scratch;
  const std::string queue = dir.Write("s.d.m.1.log", QueueFile({"a", "b", "c"}));
  const std::string pos = consumerFile(dir, "s.d.m.1.pos", PositionFile(23, 0));
  const std::vector<std::string> args = {"-set", "+1", "-idle", "0", "-write", queue};
  // Held as another kvd-pos holds it, the lock keeps this one waiting in that moment.
  const int lock = ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const pid_t pid = testing::StartBinary(posBinary(), args, scratch.Path());
  ASSERT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(testing::UnderChecker() ? 600 : 60);
  std::vector<std::string> names;
  int raw = 0;
  while (names.size() < 3 && std::chrono::steady_clock::now() < deadline && ::waitpid(pid, &raw, WNOHANG) == 0) {
    names = namesIn(dir.Path());
    ::usleep(1000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &raw, 0);
  ::close(lock);
  ASSERT_EQ(names.size(), 3u) << testing::ReadFileBytes(scratch.Path() + "/child.stderr");
  EXPECT_TRUE(IsTemporaryNameOf(names[2], "s.d.m.1.pos")) << names[2];
  EXPECT_EQ(namesIn(dir.Path()), names);
  EXPECT_EQ(testing::ReadFileBytes(pos), PositionFile(23, 0));

  const testing::ChildOutcome again = testing::RunBinary(posBinary(), args, {}, scratch.Path());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(testing::ReadFileBytes(pos), PositionFile(30, 1));
  EXPECT_EQ(namesIn(dir.Path()), (std::vector<std::string>{"s.d.m.1.log", "s.d.m.1.pos"}));
}

}  // namespace
}  // namespace kvd
