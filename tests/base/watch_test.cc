// Watches on a file by name: the test environment's, driven by its clock and its in-memory
// writes, and the operating system's, on real files in real time (few and short).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kvd/base/env.h"
#include "kvd/base/stop_signal.h"
#include "kvd/testing/files.h"
#include "kvd/testing/test_env.h"

namespace kvd {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::TestEnv;

std::unique_ptr<Watch> watchOf(Env& env, const std::string& path, const WatchOptions& options = {}) {
  Result<std::unique_ptr<Watch>> watch = env.WatchFile(path, options);
  EXPECT_TRUE(watch.Ok()) << watch.Err().Message();
  return watch.Ok() ? std::move(watch).Value() : nullptr;
}

TEST(TestEnvWatchTest, WritesWakeItAndTimeoutsRunTheClockWithoutSleeping) {
  TestEnv env;
  testing::MemFileSystem& fs = env.Mem();
  fs.AddFile("/q/a.log", "x");
  fs.AddFile("/elsewhere/x", "x");
  const std::unique_ptr<Watch> watch = watchOf(env, "/q/a.log");
  ASSERT_NE(watch, nullptr);
  EXPECT_TRUE(watch->Fallback().Ok());

  const auto realStart = std::chrono::steady_clock::now();
  const std::chrono::nanoseconds start = env.MonotonicTime();
  EXPECT_FALSE(watch->Wait(seconds(3600)));
  EXPECT_EQ(env.MonotonicTime() - start, seconds(3600));
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, seconds(10));

  const struct {
    const char* label;
    std::function<void()> change;
    bool wakes;
  } cases[] = {
      {"appended", [&] { fs.AppendToFile("/q/a.log", "more"); }, true},
      {"truncated", [&] { fs.TruncateFile("/q/a.log", 0); }, true},
      {"replaced under its name", [&] { fs.AddFile("/q/a.log", "new"); }, true},
      {"renamed over",
       [&] {
         fs.AddFile("/q/b.tmp", "b");
         ASSERT_TRUE(fs.Rename("/q/b.tmp", "/q/a.log").Ok());
       },
       true},
      {"a later file appears", [&] { fs.AddFile("/q/a.2.log", ""); }, true},
      {"removed", [&] { ASSERT_TRUE(fs.Remove("/q/a.log").Ok()); }, true},
      {"made again", [&] { fs.AddFile("/q/a.log", ""); }, true},
      {"another directory changes", [&] { fs.AddFile("/elsewhere/y", "y"); }, false},
      {"another file in the directory is written", [&] { fs.AppendToFile("/q/a.2.log", "z"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.change();
    const std::chrono::nanoseconds before = env.MonotonicTime();
    EXPECT_EQ(watch->Wait(seconds(1)), c.wakes);
    EXPECT_EQ(env.MonotonicTime() - before, c.wakes ? seconds(0) : seconds(1));
    // Each change wakes one wait.
    EXPECT_FALSE(watch->Wait(seconds(0)));
  }
}

TEST(TestEnvWatchTest, ScheduledWritesWakeAWaitAtTheirTime) {
  TestEnv env;
  env.Mem().AddFile("/q/a.log", "");
  const std::unique_ptr<Watch> watch = watchOf(env, "/q/a.log");
  ASSERT_NE(watch, nullptr);
  const auto append = [&env] { env.Mem().AppendToFile("/q/a.log", "x"); };

  std::chrono::nanoseconds start = env.MonotonicTime();
  env.Schedule(milliseconds(300), append);
  EXPECT_TRUE(watch->Wait(seconds(1)));
  EXPECT_EQ(env.MonotonicTime() - start, milliseconds(300));

  // A step due after the timeout waits for the next wait; sleeping runs it too.
  start = env.MonotonicTime();
  env.Schedule(seconds(2), append);
  EXPECT_FALSE(watch->Wait(seconds(1)));
  EXPECT_TRUE(watch->Wait(seconds(5)));
  EXPECT_EQ(env.MonotonicTime() - start, seconds(2));
  env.Schedule(seconds(1), append);
  env.Sleep(seconds(3));
  EXPECT_EQ(env.Mem().FileBytes("/q/a.log"), "xxx");
  EXPECT_TRUE(watch->Wait(seconds(0)));
}

TEST(TestEnvWatchTest, APollingWatchSeesAChangeAtItsNextLook) {
  for (const bool failed : {false, true}) {
    SCOPED_TRACE(failed ? "notifications failed" : "polling asked for");
    TestEnv env;
    env.Mem().AddFile("/q/a.log", "");
    if (failed) env.FailNotifications(Error::New(ErrorCategory::System, "watch /q/a.log: too many open files"));
    WatchOptions options;
    options.poll = !failed;
    options.pollInterval = milliseconds(250);
    const std::unique_ptr<Watch> watch = watchOf(env, "/q/a.log", options);
    ASSERT_NE(watch, nullptr);
    EXPECT_EQ(watch->Fallback().Message(), failed ? "watch /q/a.log: too many open files" : "");

    const std::chrono::nanoseconds start = env.MonotonicTime();
    env.Schedule(milliseconds(100), [&env] { env.Mem().AppendToFile("/q/a.log", "x"); });
    EXPECT_TRUE(watch->Wait(seconds(1)));
    EXPECT_EQ(env.MonotonicTime() - start, milliseconds(250));
    EXPECT_FALSE(watch->Wait(seconds(1)));
    EXPECT_EQ(env.MonotonicTime() - start, milliseconds(1250));
  }
}

TEST(TestEnvWatchTest, TellsWhetherTheNamesChanged) {
  TestEnv env;
  env.Mem().AddFile("/q/a.log", "");
  const std::unique_ptr<Watch> watch = watchOf(env, "/q/a.log");
  ASSERT_NE(watch, nullptr);
  env.Mem().AppendToFile("/q/a.log", "x");
  EXPECT_TRUE(watch->Wait(seconds(1)));
  EXPECT_FALSE(watch->NamesChanged());
  env.Mem().AddFile("/q/a.2.log", "");
  EXPECT_TRUE(watch->Wait(seconds(1)));
  EXPECT_TRUE(watch->NamesChanged());
}

// A stop, the output's reader going and the process ending each end one wait when they
// come, polling or not, and only for a watch that was given an output and a process.
TEST(TestEnvWatchTest, AStopTheOutputAndTheProcessEachEndOneWait) {
  for (const bool poll : {false, true}) {
    SCOPED_TRACE(poll ? "polling" : "notified");
    TestEnv env;
    env.Mem().AddFile("/q/a.log", "");
    env.StartProcess(42);
    WatchOptions options;
    options.poll = poll;
    options.pollInterval = seconds(10);
    options.output = 1;
    options.process = 42;
    const std::unique_ptr<Watch> watch = watchOf(env, "/q/a.log", options);
    const std::unique_ptr<Watch> plain = watchOf(env, "/q/a.log", {.poll = poll, .pollInterval = seconds(10)});
    ASSERT_NE(watch, nullptr);
    ASSERT_NE(plain, nullptr);

    const struct {
      const char* label;
      std::function<void()> event;
      std::function<bool()> told;
    } cases[] = {
        {"the output closed", [&] { env.CloseOutputReader(); }, [&] { return watch->OutputClosed(); }},
        {"the process ended", [&] { env.EndProcess(42); }, [&] { return watch->ProcessEnded(); }},
        {"a stop", [&] { env.RequestStop(SIGTERM); }, [&] { return env.StopSignal() == SIGTERM; }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      EXPECT_FALSE(c.told());
      std::chrono::nanoseconds start = env.MonotonicTime();
      env.Schedule(milliseconds(300), c.event);
      EXPECT_TRUE(watch->Wait(seconds(3600)));
      EXPECT_EQ(env.MonotonicTime() - start, milliseconds(300));
      EXPECT_TRUE(c.told());
      // Told once: the next wait runs its course.
      start = env.MonotonicTime();
      EXPECT_FALSE(watch->Wait(seconds(20)));
      EXPECT_EQ(env.MonotonicTime() - start, seconds(20));
    }
    EXPECT_FALSE(plain->OutputClosed() || plain->ProcessEnded());
    // Only the stop reaches a watch without an output or a process.
    EXPECT_TRUE(plain->Wait(seconds(1)));
    EXPECT_FALSE(plain->Wait(seconds(1)));
  }
}

TEST(TestEnvWatchTest, TheDirectoryMustExist) {
  TestEnv env;
  env.Mem().AddFile("/q/f", "");
  EXPECT_EQ(env.WatchFile("/none/a.log", {}).Err().Message(), "watch /none: no such file or directory");
  EXPECT_EQ(env.WatchFile("/q/f/a.log", {}).Err().Message(), "watch /q/f: not a directory");
}

// Real notifications arrive soon; the bound only keeps a broken watch from hanging the test.
constexpr seconds soon(10);

void append(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "ab");
  ASSERT_NE(f, nullptr) << path;
  std::fputs(bytes.c_str(), f);
  std::fclose(f);
}

// Waits until the events of one change have all been taken, since one change may come as
// several events.
void settle(Watch& watch) {
  for (int i = 0; i < 20 && watch.Wait(milliseconds(20)); ++i) {
  }
}

TEST(OSWatchTest, SeesEachChangeByName) {
  const testing::TempDir dir;
  const std::string path = dir.Write("a.log", "x");
  const std::unique_ptr<Watch> watch = watchOf(OSEnv(), path);
  ASSERT_NE(watch, nullptr);
  if (!watch->Fallback().Ok()) GTEST_SKIP() << "no notifications here: " << watch->Fallback().Message();
  EXPECT_FALSE(watch->Wait(milliseconds(50)));

  const std::string other = dir.Path() + "/b.tmp";
  enum When {
    // Before the wait, all its events queued by then.
    Before,
    // While the wait blocks, from another thread.
    During,
    // Straight after the wait that saw the change before, as a follower that has just read
    // the file: only the new file's own watch tells of it, which must be in place by then.
    RightAfter,
  };
  const struct {
    const char* label;
    std::function<void()> change;
    When when = Before;
  } cases[] = {
      {"appended", [&] { append(path, "more"); }},
      {"truncated", [&] { ASSERT_EQ(::truncate(path.c_str(), 0), 0); }},
      {"renamed over",
       [&] {
         (void)testing::WriteFile(other, "b");
         ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
       },
       During},
      {"the new file appended", [&] { append(path, "after"); }, RightAfter},
      {"removed", [&] { ASSERT_EQ(::unlink(path.c_str()), 0); }},
      {"a later file appears", [&] { (void)testing::WriteFile(dir.Path() + "/a.2.log", ""); }},
      {"made again", [&] { (void)testing::WriteFile(path, "again"); }, During},
      {"the file made again appended", [&] { append(path, "after"); }, RightAfter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.when != RightAfter) settle(*watch);
    if (c.when == During) {
      std::thread writer([&c] {
        std::this_thread::sleep_for(milliseconds(50));
        c.change();
      });
      EXPECT_TRUE(watch->Wait(soon));
      writer.join();
    } else {
      c.change();
      EXPECT_TRUE(watch->Wait(soon));
    }
  }
  settle(*watch);
  EXPECT_FALSE(watch->Wait(milliseconds(50)));
}

TEST(OSWatchTest, TellsWhetherTheNamesChanged) {
  const testing::TempDir dir;
  const std::string path = dir.Write("a.log", "x");
  const std::unique_ptr<Watch> watch = watchOf(OSEnv(), path);
  ASSERT_NE(watch, nullptr);
  if (!watch->Fallback().Ok()) GTEST_SKIP() << "no notifications here: " << watch->Fallback().Message();
  append(path, "more");
  EXPECT_TRUE(watch->Wait(soon));
  EXPECT_FALSE(watch->NamesChanged());
  settle(*watch);
  (void)testing::WriteFile(dir.Path() + "/a.2.log", "");
  EXPECT_TRUE(watch->Wait(soon));
  EXPECT_TRUE(watch->NamesChanged());
}

// The output is a pipe here; its reader goes away while the watch waits, polling or not.
TEST(OSWatchTest, WakesWhenTheOutputLosesItsReader) {
  for (const bool poll : {false, true}) {
    SCOPED_TRACE(poll ? "polling" : "notified");
    const testing::TempDir dir;
    const std::string path = dir.Write("a.log", "x");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    WatchOptions options;
    options.poll = poll;
    options.pollInterval = seconds(3600);
    options.output = fds[1];
    const std::unique_ptr<Watch> watch = watchOf(OSEnv(), path, options);
    ASSERT_NE(watch, nullptr);
    EXPECT_FALSE(watch->Wait(milliseconds(30)));
    std::thread reader([&fds] {
      std::this_thread::sleep_for(milliseconds(50));
      ::close(fds[0]);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(watch->Wait(soon));
    EXPECT_LT(std::chrono::steady_clock::now() - start, soon);
    reader.join();
    EXPECT_TRUE(watch->OutputClosed());
    // Told once: the descriptor, which stays in error, is no longer looked at.
    EXPECT_FALSE(watch->Wait(milliseconds(30)));
    ::close(fds[1]);
  }
}

TEST(OSWatchTest, WakesWhenTheProcessEnds) {
  const testing::TempDir dir;
  const std::string path = dir.Write("a.log", "x");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Ends once the test closes its end of the pipe.
    char c;
    ::close(fds[1]);
    (void)!::read(fds[0], &c, 1);
    ::_exit(0);
  }
  ::close(fds[0]);
  WatchOptions options;
  options.process = child;
  const std::unique_ptr<Watch> watch = watchOf(OSEnv(), path, options);
  ASSERT_NE(watch, nullptr);
  EXPECT_FALSE(watch->Wait(milliseconds(30)));
  EXPECT_FALSE(watch->ProcessEnded());
  ::close(fds[1]);
  // Ended but not yet collected, a zombie, which has ended all the same.
  EXPECT_TRUE(watch->Wait(soon));
  EXPECT_TRUE(watch->ProcessEnded());
  EXPECT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(watch->Wait(milliseconds(30)));

  // One that is gone before the watch is made ends its first wait at once.
  const std::unique_ptr<Watch> late = watchOf(OSEnv(), path, options);
  ASSERT_NE(late, nullptr);
  EXPECT_TRUE(late->Wait(soon));
  EXPECT_TRUE(late->ProcessEnded());
}

// Run in a child process, which the signals are sent to: the first SIGTERM is noted and
// ends the wait, polling or not; the next one ends the process.
void stopWhileWaiting(const std::string& path, bool poll) {
  CatchStopSignals();
  WatchOptions options;
  options.poll = poll;
  options.pollInterval = seconds(3600);
  Result<std::unique_ptr<Watch>> watch = OSEnv().WatchFile(path, options);
  if (!watch.Ok() || OSEnv().StopSignal() != 0) std::_Exit(1);
  std::thread signaller([] {
    std::this_thread::sleep_for(milliseconds(50));
    ::kill(::getpid(), SIGTERM);
  });
  const bool woke = watch.Value()->Wait(soon);
  signaller.join();
  if (!woke || OSEnv().StopSignal() != SIGTERM) std::_Exit(2);
  ::kill(::getpid(), SIGTERM);
  std::this_thread::sleep_for(soon);
  std::_Exit(3);
}

TEST(OSWatchTest, AStopSignalEndsTheWait) {
  const testing::TempDir dir;
  const std::string path = dir.Write("a.log", "x");
  EXPECT_EXIT(stopWhileWaiting(path, false), ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EXIT(stopWhileWaiting(path, true), ::testing::KilledBySignal(SIGTERM), "");
}

TEST(OSWatchTest, PollingLooksAtEachInterval) {
  const testing::TempDir dir;
  const std::string path = dir.Write("a.log", "x");
  WatchOptions options;
  options.poll = true;
  options.pollInterval = milliseconds(10);
  const std::unique_ptr<Watch> watch = watchOf(OSEnv(), path, options);
  ASSERT_NE(watch, nullptr);
  EXPECT_TRUE(watch->Fallback().Ok());
  EXPECT_FALSE(watch->Wait(milliseconds(50)));
  append(path, "more");
  EXPECT_TRUE(watch->Wait(soon));
  (void)testing::WriteFile(dir.Path() + "/a.2.log", "");
  EXPECT_TRUE(watch->Wait(soon));
  EXPECT_FALSE(watch->Wait(milliseconds(50)));
}

// Run in a child process: leaves no descriptor free for notifications, and says whether the
// watch then polls, says why, and still sees an append.
bool watchWithoutDescriptors(const std::string& path) {
  const int writer = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  const int next = ::dup(0);
  ::close(next);
  const rlimit limit{static_cast<rlim_t>(next), static_cast<rlim_t>(next)};
  if (writer < 0 || next < writer || ::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  WatchOptions options;
  options.pollInterval = milliseconds(10);
  Result<std::unique_ptr<Watch>> watch = OSEnv().WatchFile(path, options);
  if (!watch.Ok() || watch.Value()->Fallback().Message() != "watch " + path + ": too many open files") return false;
  if (watch.Value()->Wait(milliseconds(30))) return false;
  return ::write(writer, "y", 1) == 1 && watch.Value()->Wait(soon);
}

TEST(OSWatchTest, FallsBackToPollingWhenNotificationsCannotBeHad) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers' own checks need descriptors, so they fail first";
#endif
  const testing::TempDir dir;
  const std::string path = dir.Write("a.log", "x");
  EXPECT_EXIT(std::exit(watchWithoutDescriptors(path) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(OSWatchTest, TheDirectoryMustExist) {
  const testing::TempDir dir;
  const std::string none = dir.Path() + "/none";
  EXPECT_EQ(OSEnv().WatchFile(none + "/a.log", {}).Err().Message(), "watch " + none + ": no such file or directory");
}

}  // namespace
}  // namespace kvd
