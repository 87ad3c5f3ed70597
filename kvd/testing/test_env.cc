/*
 * Runs waits and scheduled steps on a simulated clock. Steps sit in a map ordered by due time, and
 * advanceTo alone runs them, on behalf of AdvanceClock and of an in-memory watch's Wait. A step
 * may change a file or ask for a stop; the watch notices by comparing change stamps and flags
 * after the step has run. Without an in-memory file system, watches and the working directory come
 * from the operating system's environment.
 */
#include "kvd/testing/test_env.h"

#include <algorithm>
#include <cerrno>

namespace kvd::testing {

using std::chrono::nanoseconds;

namespace {

// "a" gives ".", "/a" gives "/" and "/q/a" gives "/q".
std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Compares the stamps it last remembered with the present ones, so a change made between two waits
// wakes the next. It refers to the environment, which must outlive it.
class TestEnv::MemWatch final : public Watch {
 public:
  // `dir_` is computed from the member `path_`, which must stay declared before it. The interval
  // is at least a millisecond, because with zero the loop in Wait would never move the clock on.
  MemWatch(TestEnv& env, std::string path, const WatchOptions& options)
      : env_(env),
        fs_(env.Mem()),
        path_(std::move(path)),
        dir_(directoryOf(path_)),
        poll_(options.poll || !env.notificationsFailure_.Ok()),
        interval_(std::max(options.pollInterval, nanoseconds(std::chrono::milliseconds(1)))),
        fallback_(env.notificationsFailure_),
        output_(options.output >= 0),
        process_(options.process) {
    remember();
  }

  bool Wait(nanoseconds timeout) override {
    // A negative timeout counts as zero, which still allows one look.
    const nanoseconds deadline = env_.clock_ + std::max(timeout, nanoseconds(0));
    // A poller sees a change only at its next look, or when the wait ends.
    nanoseconds nextLook = env_.clock_ + interval_;
    namesChanged_ = false;
    for (;;) {
      // Comes before the look at the files and leaves their stamps alone, so a file change at the
      // same moment wakes the next wait.
      if (other()) return true;
      const bool looks = !poll_ || env_.clock_ >= nextLook || env_.clock_ >= deadline;
      if (looks && changed()) return remember();
      if (poll_ && env_.clock_ >= nextLook) nextLook = env_.clock_ + interval_;
      if (env_.clock_ >= deadline) return false;
      // Stops at each scheduled step, for a poller too, so that a stop asked for by a step is
      // noticed at that step's time.
      env_.advanceTo(env_.nextStep(poll_ ? std::min(deadline, nextLook) : deadline));
    }
  }

  Error Fallback() const override { return fallback_; }
  bool NamesChanged() const override { return namesChanged_; }
  bool OutputClosed() const override { return outputClosed_; }
  bool ProcessEnded() const override { return processEnded_; }

 private:
  bool changed() const { return fs_.ChangeStamp(path_) != file_ || fs_.ChangeStamp(dir_) != directory_; }
  // Returns true, for the wait that saw the change.
  bool remember() {
    // Must be worked out before `directory_` is overwritten below. A poller reports true on every
    // change it sees.
    namesChanged_ = poll_ || fs_.ChangeStamp(dir_) != directory_;
    file_ = fs_.ChangeStamp(path_);
    directory_ = fs_.ChangeStamp(dir_);
    return true;
  }
  // Each of these wakes one wait, as the system's watch has each descriptor say its piece
  // once.
  bool other() {
    bool woke = false;
    // All three are checked without stopping at the first, so one wake can report several.
    if (!stopTold_ && env_.stopSignal_ != 0) stopTold_ = woke = true;
    if (output_ && !outputClosed_ && env_.outputClosed_) outputClosed_ = woke = true;
    // A process that was never started counts as ended at the first wait.
    if (process_ != 0 && !processEnded_ && env_.processes_.count(process_) == 0) processEnded_ = woke = true;
    return woke;
  }

  TestEnv& env_;
  MemFileSystem& fs_;
  std::string path_;
  std::string dir_;
  bool poll_;
  nanoseconds interval_;
  Error fallback_;
  bool output_;
  int64_t process_;
  uint64_t file_ = 0;
  uint64_t directory_ = 0;
  bool namesChanged_ = false;
  bool stopTold_ = false;
  bool outputClosed_ = false;
  bool processEnded_ = false;
};

TestEnv::TestEnv() : mem_(std::make_unique<MemFileSystem>()), files_(mem_.get()) {}

// `mem_` stays null, which is how WatchFile and WorkingDirectory tell the two forms apart.
TestEnv::TestEnv(FileSystem& files) : files_(&files) {}

void TestEnv::AdvanceClock(nanoseconds duration) { advanceTo(clock_ + std::max(duration, nanoseconds(0))); }

void TestEnv::advanceTo(nanoseconds time) {
  // A step may schedule further steps, so the earliest is taken afresh each time.
  while (!steps_.empty() && steps_.begin()->first <= time) {
    const auto first = steps_.begin();
    // The tick can carry the clock past a step without running it; such a late step must not turn
    // the clock back.
    clock_ = std::max(clock_, first->first);
    // Taken out of the map before it runs, since a step that itself advances the clock would
    // otherwise be run again.
    const std::function<void()> step = std::move(first->second);
    steps_.erase(first);
    step();
  }
  // A step may already have moved the clock beyond `time`.
  clock_ = std::max(clock_, time);
}

nanoseconds TestEnv::nextStep(nanoseconds limit) const {
  return steps_.empty() ? limit : std::min(limit, steps_.begin()->first);
}

void TestEnv::Schedule(nanoseconds delay, std::function<void()> step) {
  steps_.emplace(clock_ + std::max(delay, nanoseconds(0)), std::move(step));
}

Result<std::unique_ptr<Watch>> TestEnv::WatchFile(const std::string& path, const WatchOptions& options) {
  if (mem_ == nullptr) return OSEnv().WatchFile(path, options);
  const std::string dir = directoryOf(path);
  // Only the directory has to exist; the file itself may appear later.
  const Result<FileInfo> info = mem_->Stat(dir);
  if (!info.Ok()) return Error::PathError("watch", dir, info.Err().SystemCode());
  if (!info.Value().directory) return Error::PathError("watch", dir, ENOTDIR);
  return std::unique_ptr<Watch>(std::make_unique<MemWatch>(*this, path, options));
}

std::optional<std::string> TestEnv::Variable(const std::string& name) const {
  const auto it = variables_.find(name);
  if (it == variables_.end()) return std::nullopt;
  return it->second;
}

Result<std::string> TestEnv::WorkingDirectory() {
  if (mem_ != nullptr) return mem_->WorkingDirectory();
  return OSEnv().WorkingDirectory();
}

}  // namespace kvd::testing
