// kvd-tail as a process against a writer beside it, with the kernel's notifications (or its
// own polling) and real timing: appends cut anywhere, rotation, truncation, replacement,
// removal and return, a pipe whose reader goes away, and the stop signals. The test process
// is the writer, with write(2). Under scripts/valgrind.sh the program runs under memcheck.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvd/testing/files.h"
#include "kvd/testing/queue_file.h"
#include "tests/support/spawn_util.h"

extern char** environ;

namespace kvd {
namespace {

using kvd::testing::QueueFile;
using kvd::testing::Record;
using kvd::testing::TempDir;
using std::chrono::seconds;
using std::chrono::steady_clock;

seconds patience() { return seconds(testing::UnderChecker() ? 300 : 30); }

// A process with `argv`, its standard output a pipe whose reading end `out` is the test's,
// its standard error a file in `scratch`; with the signals at their defaults whatever the
// test runner left them at, SIGPIPE included, so that the program's own handling is tested.
struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string errPath;

  Child(std::vector<std::string> argv, const std::string& scratch) : errPath(scratch + "/child.stderr") {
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
    // A group of its own, so that a pipeline the test gives up on goes whole.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    if (posix_spawn(&pid, pointers[0], &actions, &attributes, pointers.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[1]);
    out = fds[0];
  }
  ~Child() {
    if (out >= 0) ::close(out);
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads until what has come holds `text`; false when the output ends or the time runs out
  // first.
  bool ReadUntil(const std::string& text, std::string* seen) {
    const auto deadline = steady_clock::now() + patience();
    while (seen->find(text) == std::string::npos) {
      if (steady_clock::now() >= deadline || readSome(100, seen) < 0) return false;
    }
    return true;
  }

  // Whatever output is there now, without waiting for more.
  void ReadAvailable(std::string* seen) {
    while (readSome(0, seen) > 0) {
    }
  }

  // Reads to the end of the output; false when it does not end in time.
  bool ReadToEnd(std::string* seen) {
    const auto deadline = steady_clock::now() + patience();
    while (steady_clock::now() < deadline) {
      if (readSome(100, seen) < 0) return true;
    }
    return false;
  }

  void CloseOutput() {
    ::close(out);
    out = -1;
  }

  // The raw wait status, or -1 when the process has not ended in time.
  int Wait() {
    const auto deadline = steady_clock::now() + patience();
    while (steady_clock::now() < deadline) {
      int raw = 0;
      const pid_t done = ::waitpid(pid, &raw, WNOHANG);
      if (done == pid) {
        pid = -1;
        return raw;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

  std::string Err() const { return testing::ReadFileBytes(errPath); }

  // Waits until standard error holds `text`; false when the time runs out first.
  bool ErrUntil(const std::string& text) const {
    const auto deadline = steady_clock::now() + patience();
    while (Err().find(text) == std::string::npos) {
      if (steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  // The bytes read, 0 when none came within `millis`, -1 at the end of the output.
  ssize_t readSome(int millis, std::string* seen) const {
    pollfd ready{out, POLLIN, 0};
    if (::poll(&ready, 1, millis) <= 0) return 0;
    char buffer[4096];
    const ssize_t n = ::read(out, buffer, sizeof buffer);
    if (n <= 0) return -1;
    seen->append(buffer, static_cast<size_t>(n));
    return n;
  }
};

// The shell puts the checker's prefix, if any, in front and then gives way to the program.
std::vector<std::string> tailArgv(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec $KVD_DUMP_PREFIX \"$0\" \"$@\"", testing::KvdTailBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

struct Tail : Child {
  Tail(const std::vector<std::string>& args, const std::string& scratch) : Child(tailArgv(args), scratch) {}
};

// A writer's descriptor on a queue file, appending as a producer does.
class Writer {
 public:
  explicit Writer(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)) {}
  ~Writer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  bool Write(const std::string& bytes) {
    return fd_ >= 0 && ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  bool Truncate(off_t size) { return fd_ >= 0 && ::ftruncate(fd_, size) == 0; }

 private:
  int fd_;
};

void append(const std::string& path, const std::string& bytes) { ASSERT_TRUE(Writer(path).Write(bytes)) << path; }

// What /proc tells of a process: how often it has gone to sleep of its own accord, and
// whether it sleeps now. Between the two, a test can know that the program has woken for
// what was just written and dealt with it, instead of guessing how long that takes.
struct Sleeps {
  int64_t count = -1;
  bool asleep = false;
};

Sleeps sleepsOf(pid_t pid) {
  Sleeps s;
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string stat = testing::ReadFileBytes(proc + "/stat");
  const size_t paren = stat.rfind(')');
  s.asleep = paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
  const std::string status = testing::ReadFileBytes(proc + "/status");
  const std::string field = "\nvoluntary_ctxt_switches:";
  if (const size_t at = status.find(field); at != std::string::npos) {
    s.count = std::stoll(status.substr(at + field.size()));
  }
  return s;
}

// The program's sleep count once it is asleep, waiting for it to fall asleep.
int64_t asleep(pid_t pid) {
  const auto deadline = steady_clock::now() + seconds(2);
  Sleeps s = sleepsOf(pid);
  while (!s.asleep && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    s = sleepsOf(pid);
  }
  return s.count;
}

// Waits for the program, asleep `before` times until a write, to wake and sleep again. It
// may have nothing to wake for, so the wait is short and its end is no failure.
void settled(pid_t pid, int64_t before) {
  const auto deadline = steady_clock::now() + std::chrono::milliseconds(testing::UnderChecker() ? 2000 : 500);
  for (;;) {
    const Sleeps s = sleepsOf(pid);
    if ((s.asleep && s.count > before) || steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// The files under `dir` that the process holds open though they have been removed.
std::vector<std::string> removedFilesHeld(pid_t pid, const std::string& dir) {
  std::vector<std::string> held;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = ::opendir(fds.c_str());
  if (listing == nullptr) return held;
  while (const dirent* entry = ::readdir(listing)) {
    char target[4096];
    const ssize_t n = ::readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target);
    if (n <= 0) continue;
    const std::string link(target, static_cast<size_t>(n));
    if (link.rfind(dir + "/", 0) == 0 && link.ends_with(" (deleted)")) held.push_back(link);
  }
  ::closedir(listing);
  return held;
}

// A text record as the default output shows it.
std::string shown(int64_t number, int64_t offset, const std::string& payload) {
  return "#" + std::to_string(number) + " offset=" + std::to_string(offset) +
         " length=" + std::to_string(testing::recordOverhead + static_cast<int64_t>(payload.size())) + "\n" + payload +
         "\n";
}

// A text record's line of -json.
std::string jsonLine(const std::string& file, int64_t number, int64_t offset, const std::string& payload) {
  const int64_t size = static_cast<int64_t>(payload.size());
  // The files here are named s.d.m.N.log.
  const std::string seq = file.substr(file.rfind("s.d.m.") + 6, file.size() - file.rfind("s.d.m.") - 10);
  return "{\"file\":\"" + file + "\",\"file_bytes\":null,\"seq\":\"" + seq + "\",\"record\":" + std::to_string(number) +
         ",\"offset\":" + std::to_string(offset) + ",\"length\":" + std::to_string(testing::recordOverhead + size) +
         ",\"size\":" + std::to_string(size) + ",\"kind\":\"text\",\"payload\":\"" + payload + "\"}\n";
}

TEST(TailBinaryTest, FollowsAWriterAcrossRotationUntilSIGTERM) {
  TempDir dir;
  TempDir scratch;
  const std::string path = dir.Write("s.d.m.1.log", QueueFile({"a"}));
  Tail tail({"-f", "-raw", path}, scratch.Path());
  ASSERT_GT(tail.pid, 0);
  std::string seen;
  ASSERT_TRUE(tail.ReadUntil("a\n", &seen)) << seen;
  // A record in pieces, the first of which cuts its prefix.
  const std::string record = Record("b");
  append(path, record.substr(0, 3));
  append(path, record.substr(3));
  ASSERT_TRUE(tail.ReadUntil("b\n", &seen)) << seen;
  (void)dir.Write("s.d.m.2.log", QueueFile({"c"}));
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

// The name followed through what a writer or an operator does to it, each change said on
// standard error; after each, records appended to whatever file has the name are shown, so
// the program is seen to follow the new file, not only to have read it once. A file that is
// gone is closed at once. With the kernel's notifications, and polling.
TEST(TailBinaryTest, FollowsTheNameThroughTruncationReplacementRemovalAndReturn) {
  for (const bool poll : {false, true}) {
    SCOPED_TRACE(poll ? "-poll" : "notified");
    TempDir dir;
    TempDir scratch;
    const std::string path = dir.Write("s.d.m.1.log", QueueFile({"a"}));
    const std::string& header = testing::ExampleHeaderBlock();
    std::vector<std::string> args = {"-f", "-raw", "-n", "+1", path};
    if (poll) args.insert(args.begin(), {"-poll", "10ms"});
    Tail tail(args, scratch.Path());
    ASSERT_GT(tail.pid, 0);
    std::string seen;
    ASSERT_TRUE(tail.ReadUntil("a\n", &seen)) << seen;
    std::string notes;
    const auto told = [&](const std::string& note) {
      notes += "note: " + path + note + "\n";
      return tail.ErrUntil(notes);
    };

    ASSERT_TRUE(Writer(path).Truncate(testing::exampleHeaderBlockSize));
    ASSERT_TRUE(
        told(" shrank to 23 bytes, below offset 30 where reading stood: reading it again from its first record"))
        << tail.Err();
    append(path, Record("b"));
    ASSERT_TRUE(tail.ReadUntil("b\n", &seen)) << seen;

    // Cut to nothing, then written again from the start: a header in pieces is waited for.
    ASSERT_TRUE(Writer(path).Truncate(0));
    ASSERT_TRUE(told(" shrank to 0 bytes, below offset 30 where reading stood: reading it again from its first record"))
        << tail.Err();
    {
      Writer writer(path);
      ASSERT_TRUE(writer.Write(header.substr(0, 3)));
      ASSERT_TRUE(writer.Write(header.substr(3) + Record("c")));
    }
    ASSERT_TRUE(tail.ReadUntil("c\n", &seen)) << seen;

    const std::string incoming = dir.Write("incoming.tmp", QueueFile({"d"}));
    ASSERT_EQ(::rename(incoming.c_str(), path.c_str()), 0);
    ASSERT_TRUE(told(" was replaced: following the new file from its first record")) << tail.Err();
    EXPECT_EQ(removedFilesHeld(tail.pid, dir.Path()), std::vector<std::string>{});
    ASSERT_TRUE(tail.ReadUntil("d\n", &seen)) << seen;
    append(path, Record("e"));
    ASSERT_TRUE(tail.ReadUntil("e\n", &seen)) << seen;

    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_TRUE(told(" was removed: waiting for it to come back")) << tail.Err();
    EXPECT_EQ(removedFilesHeld(tail.pid, dir.Path()), std::vector<std::string>{});
    {
      Writer writer(path);
      ASSERT_TRUE(writer.Write(header.substr(0, 10)));
      ASSERT_TRUE(writer.Write(header.substr(10) + Record("f")));
    }
    ASSERT_TRUE(told(" is back: following it from its first record")) << tail.Err();
    ASSERT_TRUE(tail.ReadUntil("f\n", &seen)) << seen;
    append(path, Record("g"));
    ASSERT_TRUE(tail.ReadUntil("g\n", &seen)) << seen;

    EXPECT_EQ(seen, "a\nb\nc\nd\ne\nf\ng\n");
    EXPECT_EQ(tail.Err(), notes);
  }
}

// `kvd-tail -f FILE | head -3` in a real shell with pipefail: once head has its lines and
// goes, the program, waiting with nothing to write, ends at once with status 0 and no
// word, and so does the pipeline. The lines are there from the start, or come from a writer.
TEST(TailBinaryTest, HeadEndsAFollowingPipelineWithSuccess) {
  struct Case {
    const char* label;
    std::vector<std::string> before;
    std::vector<std::string> appended;
    std::string head;
  };
  const Case cases[] = {
      {"all there", {"a", "b", "c", "d", "e"}, {}, "head -3"},
      // head's own buffer would hold back what it has read until it ends.
      {"written while following", {"a"}, {"b", "c"}, "stdbuf -oL head -3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    TempDir scratch;
    const std::string path = dir.Write("s.d.m.1.log", QueueFile(c.before));
    Child pipeline({"/bin/bash", "-c", "set -o pipefail; $KVD_DUMP_PREFIX \"$0\" -f -raw -n +1 \"$1\" | " + c.head,
                    testing::KvdTailBinary(), path},
                   scratch.Path());
    ASSERT_GT(pipeline.pid, 0);
    std::string seen;
    // Each record once the one before it has come through.
    std::string last = c.before.back();
    for (const std::string& payload : c.appended) {
      ASSERT_TRUE(pipeline.ReadUntil(last + "\n", &seen)) << seen;
      append(path, Record(payload));
      last = payload;
    }
    ASSERT_TRUE(pipeline.ReadToEnd(&seen)) << seen;
    EXPECT_EQ(seen, "a\nb\nc\n");
    const int raw = pipeline.Wait();
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << "status " << raw;
    EXPECT_EQ(pipeline.Err(), "");
  }
}

// SIGINT and SIGTERM end the program with the status a shell gives a process the signal
// killed, whether it waits for a writer or is writing a long catch-up into a full pipe;
// what it shows ends after a whole record, with nothing it gathered left behind.
TEST(TailBinaryTest, StopSignalsEndItBetweenRecords) {
  TempDir dir;
  std::vector<std::string> many;
  std::string lines;
  for (int i = 0; i < 200000; ++i) {
    many.push_back("record " + std::to_string(i));
    lines += many.back() + "\n";
  }
  const std::string path = dir.Write("s.d.m.1.log", QueueFile(many));
  struct Case {
    const char* label;
    int signal;
    int status;
    bool waiting;
  };
  const Case cases[] = {
      {"SIGINT while waiting", SIGINT, 130, true},
      {"SIGTERM while waiting", SIGTERM, 143, true},
      {"SIGINT while writing", SIGINT, 130, false},
      {"SIGTERM while writing", SIGTERM, 143, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir scratch;
    Tail tail({"-f", "-raw", "-n", c.waiting ? "3" : "+1", path}, scratch.Path());
    ASSERT_GT(tail.pid, 0);
    std::string seen;
    ASSERT_TRUE(tail.ReadUntil(c.waiting ? "record 199999\n" : "record 0\n", &seen)) << seen;
    // Asleep in its wait, so that the signal finds it there.
    if (c.waiting) (void)asleep(tail.pid);
    ::kill(tail.pid, c.signal);
    ASSERT_TRUE(tail.ReadToEnd(&seen));
    const int raw = tail.Wait();
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == c.status) << "status " << raw;
    if (c.waiting) {
      EXPECT_EQ(seen, "record 199997\nrecord 199998\nrecord 199999\n");
    } else {
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back(), '\n');
      EXPECT_EQ(lines.substr(0, seen.size()), seen);
    }
    EXPECT_EQ(tail.Err(), "");
  }
}

// Records written in pieces of every size up to a little more than the prefix, so that the
// pieces end at each byte of a prefix and of a payload, the program woken after each. What
// it has shown at any moment is the records whole so far, each once, in order.
TEST(TailBinaryTest, AppendsInPiecesShowEachRecordOnceWhole) {
  TempDir dir;
  TempDir scratch;
  const std::string path = dir.Write("s.d.m.1.log", testing::ExampleHeaderBlock());
  Tail tail({"-f", path}, scratch.Path());
  ASSERT_GT(tail.pid, 0);
  Writer writer(path);
  int64_t offset = testing::exampleHeaderBlockSize;
  int64_t number = 1;
  std::string expected;
  std::string seen;
  for (size_t piece = 1; piece <= static_cast<size_t>(testing::recordOverhead) + 3; ++piece) {
    SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
    const std::string tag = std::to_string(piece);
    std::string bytes;
    // Where each record ends in `bytes`, and how it is shown.
    std::vector<std::pair<size_t, std::string>> ends;
    for (const std::string& payload :
         {std::string(), "p" + tag, "~~ pieces of " + tag + " ~~", std::string(piece, '~')}) {
      bytes += Record(payload);
      ends.emplace_back(bytes.size(), shown(number++, offset, payload));
      offset += static_cast<int64_t>(Record(payload).size());
    }
    std::string whole = expected;
    size_t done = 0;
    for (size_t at = 0; at < bytes.size(); at += piece) {
      const int64_t before = asleep(tail.pid);
      ASSERT_TRUE(writer.Write(bytes.substr(at, piece)));
      settled(tail.pid, before);
      for (; done < ends.size() && ends[done].first <= at + piece; ++done) whole += ends[done].second;
      tail.ReadAvailable(&seen);
      ASSERT_EQ(whole.substr(0, seen.size()), seen) << "after " << at + piece << " bytes";
    }
    expected = whole;
    ASSERT_TRUE(tail.ReadUntil(expected, &seen)) << seen;
    ASSERT_EQ(seen, expected);
  }
  EXPECT_EQ(tail.Err(), "");
}

// The writer rotates while the program is behind, with the end of the old file, the new
// file's header in pieces and its records all written at once; later it leaves a record
// torn. Each record comes once, in order, under its own file's name.
TEST(TailBinaryTest, RotationShowsBothFilesRecordsOnceInOrder) {
  TempDir dir;
  TempDir scratch;
  const std::string first = dir.Write("s.d.m.1.log", QueueFile({"1-0"}));
  const std::string second = dir.Path() + "/s.d.m.2.log";
  const std::string third = dir.Path() + "/s.d.m.3.log";
  Tail tail({"-f", "-json", "-n", "+1", first}, scratch.Path());
  ASSERT_GT(tail.pid, 0);
  std::string seen;
  std::string expected = jsonLine(first, 1, 23, "1-0");
  ASSERT_TRUE(tail.ReadUntil(expected, &seen)) << seen;

  int64_t offset = testing::RecordOffset({"1-0"}, 1);
  Writer writer1(first);
  for (int batch = 0; batch < 4; ++batch) {
    std::string bytes;
    for (int i = 1; i <= 500; ++i) {
      const int n = batch * 500 + i;
      const std::string payload = "1-" + std::to_string(n);
      bytes += Record(payload);
      expected += jsonLine(first, n + 1, offset, payload);
      offset += testing::recordOverhead + static_cast<int64_t>(payload.size());
    }
    ASSERT_TRUE(writer1.Write(bytes));
  }
  Writer writer2(second);
  const std::string& header = testing::ExampleHeaderBlock();
  ASSERT_TRUE(writer2.Write(header.substr(0, 2)));
  ASSERT_TRUE(writer2.Write(header.substr(2)));
  ASSERT_TRUE(writer2.Write(Record("2-0")));
  ASSERT_TRUE(writer2.Write(Record("2-1")));
  expected += jsonLine(second, 1, 23, "2-0") + jsonLine(second, 2, 32, "2-1");
  ASSERT_TRUE(tail.ReadUntil(jsonLine(second, 2, 32, "2-1"), &seen)) << seen.substr(seen.size() - 1000);
  EXPECT_EQ(seen, expected);

  // The writer has gone on to the third file with four bytes of a record in the second.
  ASSERT_TRUE(writer2.Write(Record("2-2").substr(0, 4)));
  (void)dir.Write("s.d.m.3.log", QueueFile({"3-0"}));
  expected += jsonLine(third, 1, 23, "3-0");
  ASSERT_TRUE(tail.ReadUntil(jsonLine(third, 1, 23, "3-0"), &seen)) << seen.substr(seen.size() - 1000);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(tail.Err(), "note: the queue moved on from " + first + " to " + second +
                            ": following it from its first record\n"
                            "warning: " +
                            second +
                            ": abandoned tail: the torn record #3 at offset 41, 4 bytes of it there, was left when "
                            "the writer moved on to a later file and will never be whole\n"
                            "note: the queue moved on from " +
                            second + " to " + third + ": following it from its first record\n");
}

// A writer that makes the next file ahead of time, allocated with zeros, and writes its
// first record over them while it still finishes the file it leaves; and one byte written
// to the old file later still, which is no record lost without a word.
TEST(TailBinaryTest, AWriterThatMakesTheNextFileAheadOfTimeLosesNoRecord) {
  TempDir dir;
  TempDir scratch;
  const std::string first = dir.Write("s.d.m.1.log", QueueFile({"1-0"}));
  const std::string second = dir.Path() + "/s.d.m.2.log";
  Tail tail({"-f", "-raw", "-n", "+1", first}, scratch.Path());
  ASSERT_GT(tail.pid, 0);
  std::string seen;
  ASSERT_TRUE(tail.ReadUntil("1-0\n", &seen)) << seen;

  int64_t before = asleep(tail.pid);
  append(second, testing::ExampleHeaderBlock() + std::string(4096, '\0'));
  settled(tail.pid, before);
  Writer writer1(first);
  for (const char* payload : {"1-1", "1-2", "1-3"}) ASSERT_TRUE(writer1.Write(Record(payload)));
  ASSERT_TRUE(tail.ReadUntil("1-3\n", &seen)) << seen;

  // Over the zeros, in two writes a moment apart, the second cutting the first prefix.
  const int fd = ::open(second.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string record = Record("2-0");
  ASSERT_EQ(::pwrite(fd, record.data(), 3, 23), 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(::pwrite(fd, record.data() + 3, record.size() - 3, 26), static_cast<ssize_t>(record.size() - 3));
  ASSERT_TRUE(writer1.Write(Record("1-4")));
  ASSERT_TRUE(tail.ReadUntil("2-0\n", &seen)) << seen;
  EXPECT_EQ(seen, "1-0\n1-1\n1-2\n1-3\n1-4\n2-0\n");

  ASSERT_TRUE(writer1.Write(Record("1-5")));
  const std::string late = Record("2-1");
  ASSERT_EQ(::pwrite(fd, late.data(), late.size(), 23 + static_cast<off_t>(record.size())),
            static_cast<ssize_t>(late.size()));
  ::close(fd);
  ASSERT_TRUE(tail.ReadUntil("2-1\n", &seen)) << seen;
  EXPECT_EQ(seen, "1-0\n1-1\n1-2\n1-3\n1-4\n2-0\n2-1\n");
  const std::string warning = "warning: " + first +
                              ": 9 bytes from offset 68 were written after the queue moved on from it and are not "
                              "shown\n";
  ASSERT_TRUE(tail.ErrUntil(warning)) << tail.Err();
  EXPECT_EQ(tail.Err(), "note: the queue moved on from " + first + " to " + second +
                            ": following it from its first record\n" + warning);
}

// A queue read from its consumer's position, with a writer that has made the next file
// ahead of time and is still finishing the one before: every record once, in the queue's
// order, and each file's sequence field in its lines.
TEST(TailBinaryTest, AQueueFromItsConsumersPositionAcrossRotation) {
  TempDir dir;
  TempDir scratch;
  (void)dir.Write("s.d.m.9.log", QueueFile({"9-0"}));
  (void)dir.Write("s.d.m.9.pos", testing::PositionFile(23, 0));
  const std::string tenth = dir.Write("s.d.m.10.log", QueueFile({"10-0"}));
  const std::string eleventh = dir.Write("s.d.m.11.log", testing::ExampleHeaderBlock() + std::string(4096, '\0'));
  const std::string ninth = dir.Path() + "/s.d.m.9.log";
  Tail tail({"-f", "-json", "-pos", dir.Path() + "/s.d.m"}, scratch.Path());
  ASSERT_GT(tail.pid, 0);
  std::string seen;
  std::string expected = jsonLine(ninth, 1, 23, "9-0") + jsonLine(tenth, 1, 23, "10-0");
  ASSERT_TRUE(tail.ReadUntil(expected, &seen)) << seen;

  Writer writer10(tenth);
  ASSERT_TRUE(writer10.Write(Record("10-1")));
  expected += jsonLine(tenth, 2, 33, "10-1");
  ASSERT_TRUE(tail.ReadUntil(expected, &seen)) << seen;
  const int fd = ::open(eleventh.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string record = Record("11-0");
  ASSERT_EQ(::pwrite(fd, record.data(), record.size(), 23), static_cast<ssize_t>(record.size()));
  ::close(fd);
  expected += jsonLine(eleventh, 1, 23, "11-0");
  ASSERT_TRUE(tail.ReadUntil(expected, &seen)) << seen;
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(tail.Err(),
            "note: the queue moved on from " + tenth + " to " + eleventh + ": following it from its first record\n");
}

}  // namespace
}  // namespace kvd
