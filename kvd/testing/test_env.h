// An environment that tests set up as they need: variables of their own (none to begin
// with), clocks that move only when told, waits that never sleep, and files either in
// memory or on the system's file system.
#pragma once

#include <cassert>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "kvd/base/env.h"
#include "kvd/testing/mem_file_system.h"

namespace kvd::testing {

class TestEnv final : public Env {
 public:
  // Over a MemFileSystem of its own, whose working directory is the environment's.
  TestEnv();
  // Over `files`, which must outlive it. Its working directory is the process's, which is
  // what relative paths resolve against on the operating system's file system.
  explicit TestEnv(FileSystem& files);

  // The file system of the first form.
  MemFileSystem& Mem() {
    assert(mem_ != nullptr);
    return *mem_;
  }

  FileSystem& Files() override { return *files_; }

  // 2023-11-14T22:13:20Z to begin with: the creation time of the tests' example header,
  // which the header's expiry time is then valid against. It stands still unless set.
  int64_t NowSeconds() override { return now_; }
  void SetNowSeconds(int64_t seconds) { now_ = seconds; }

  // The monotonic clock moves on only through Sleep, a wait, AdvanceClock and the tick.
  std::chrono::nanoseconds MonotonicTime() override {
    clock_ += tick_;
    return clock_;
  }
  // Moves the clock on, never sleeping.
  void Sleep(std::chrono::nanoseconds duration) override { AdvanceClock(duration); }
  // Moves the monotonic clock on by `duration`, running each scheduled step that falls due
  // on the way at its own time.
  void AdvanceClock(std::chrono::nanoseconds duration);
  // Each look at the monotonic clock finds it `tick` later, as on a very slow machine; the
  // tick runs no scheduled step.
  void SetClockTick(std::chrono::nanoseconds tick) { tick_ = tick; }
  // Runs `step` once the monotonic clock has moved on by `delay` from now, during a Sleep or
  // a wait: a producer writing while a command waits, deterministically.
  void Schedule(std::chrono::nanoseconds delay, std::function<void()> step);

  // Over the in-memory file system: a watch that wakes as soon as what it watches has
  // changed (the file written, a name in its directory added, renamed or removed) and
  // otherwise runs the clock on to the next scheduled step or to the timeout. A polling
  // watch looks only at each interval. A stop asked for, the output closed and the
  // process of the options ended each wake one wait at once, polling or not. Over another
  // file system, the operating system's watch, on real time.
  Result<std::unique_ptr<Watch>> WatchFile(const std::string& path, const WatchOptions& options) override;
  // In-memory watches made from now on poll and report `why` as their Fallback, as when the
  // system's notifications are exhausted.
  void FailNotifications(Error why) { notificationsFailure_ = std::move(why); }

  std::optional<std::string> Variable(const std::string& name) const override;
  void SetVariable(const std::string& name, const std::string& value) { variables_[name] = value; }
  void UnsetVariable(const std::string& name) { variables_.erase(name); }

  Result<std::string> WorkingDirectory() override;

  // 0 until RequestStop, as when no signal has come.
  int StopSignal() override { return stopSignal_; }
  // As when `signal` has been caught: StopSignal says it from now on.
  void RequestStop(int signal) { stopSignal_ = signal; }
  // The reader of the output goes away: watches made with an output say so.
  void CloseOutputReader() { outputClosed_ = true; }
  // The processes that run, for watches made with a process: none at first.
  void StartProcess(int64_t pid) { processes_.insert(pid); }
  void EndProcess(int64_t pid) { processes_.erase(pid); }

 private:
  class MemWatch;
  // Runs the clock to `time`, and the steps due by then.
  void advanceTo(std::chrono::nanoseconds time);
  // The time of the next scheduled step, or `limit` when there is none before it.
  std::chrono::nanoseconds nextStep(std::chrono::nanoseconds limit) const;

  std::unique_ptr<MemFileSystem> mem_;
  FileSystem* files_;
  int64_t now_ = 1700000000;
  std::chrono::nanoseconds clock_ = std::chrono::seconds(1000);
  std::chrono::nanoseconds tick_{0};
  // Equal times keep the order they were scheduled in.
  std::multimap<std::chrono::nanoseconds, std::function<void()>> steps_;
  Error notificationsFailure_;
  std::map<std::string, std::string> variables_;
  int stopSignal_ = 0;
  bool outputClosed_ = false;
  std::set<int64_t> processes_;
};

}  // namespace kvd::testing
