#include "kvd/base/os_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <thread>
#include <utility>

#include "kvd/base/stop_signal.h"
#include "kvd/base/str_cat.h"

namespace kvd {
namespace {

using std::chrono::nanoseconds;
using SteadyClock = std::chrono::steady_clock;

// The directory's names: a file created, removed or renamed there, and the directory itself
// going. Changes inside its other files are left out, since a queue directory holds many
// files being written.
constexpr uint32_t directoryEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The file's content, and its link count, which an unlink changes.
constexpr uint32_t fileEvents = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Error watchError(const std::string& path, int code) {
  // The kernel says ENOSPC for its watch limit, which the system's text would misstate.
  if (code == ENOSPC) {
    return Error::New(ErrorCategory::System, StrCat("watch ", path, ": the limit on watches is reached"));
  }
  return Error::PathError("watch", path, code);
}

// How often a process is looked for when no descriptor tells of its end.
constexpr nanoseconds processLookInterval = std::chrono::seconds(1);

// Whether process `pid` still runs: it is there, and it is no zombie, which has ended but
// whose parent has not yet collected it.
bool processRunning(int64_t pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // "pid (name) state ...": the name may hold parentheses, but the last one closes it.
  const std::string stat = StrCat("/proc/", pid, "/stat");
  const int fd = ::open(stat.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  std::array<char, 512> line{};
  const ssize_t n = ::read(fd, line.data(), line.size());
  ::close(fd);
  const std::string_view text(line.data(), n > 0 ? static_cast<size_t>(n) : 0);
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 >= text.size()) return true;
  return text[close + 2] != 'Z' && text[close + 2] != 'X';
}

// A descriptor that becomes readable when the process ends, or -1 with errno set.
int openProcess(int64_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// What polling compares: whether the name is there and, if so, which file it names and
// how big and how new that file is.
struct Look {
  bool exists = false;
  FileInfo info;

  static Look At(const std::string& path) {
    const Result<FileInfo> stat = OSFileSystem().Stat(path);
    return stat.Ok() ? Look{true, stat.Value()} : Look{};
  }
  bool operator==(const Look& o) const {
    return exists == o.exists && info.device == o.info.device && info.inode == o.info.inode &&
           info.size == o.info.size && info.modifiedNanos == o.info.modifiedNanos;
  }
};

class OSWatch final : public Watch {
 public:
  OSWatch(std::string path, const WatchOptions& options)
      : path_(std::move(path)),
        dir_(directoryOf(path_)),
        interval_(std::max(options.pollInterval, nanoseconds(std::chrono::milliseconds(1)))),
        output_(options.output),
        stop_(StopSignalDescriptor()) {}
  ~OSWatch() override {
    if (fd_ >= 0) ::close(fd_);
    if (processFd_ >= 0) ::close(processFd_);
  }
  OSWatch(const OSWatch&) = delete;
  OSWatch& operator=(const OSWatch&) = delete;

  // Sets up notifications; a failure that polling gets around leaves the watch polling.
  Error Start(const WatchOptions& options);

  bool Wait(nanoseconds timeout) override {
    // A year stands for longer: the deadline must not overflow the clock.
    const nanoseconds capped = std::clamp(timeout, nanoseconds(0), nanoseconds(std::chrono::hours(24 * 365)));
    const SteadyClock::time_point deadline = SteadyClock::now() + capped;
    namesChanged_ = false;
    if (std::exchange(endedUntold_, false)) return true;
    const bool changed = fd_ >= 0 ? waitNotified(deadline) : waitPolling(deadline);
    if (fd_ < 0) look();
    return changed;
  }

  Error Fallback() const override { return fallback_; }
  bool NamesChanged() const override { return namesChanged_; }
  bool OutputClosed() const override { return outputClosed_; }
  bool ProcessEnded() const override { return processEnded_; }

 private:
  // What blocking on the descriptors ended with: the deadline, a notification, one of the
  // other things a wait ends for, or a poll that failed (its error in pollError_).
  enum class Woke {
    Deadline,
    Notified,
    Other,
    Failed,
  };

  bool waitNotified(SteadyClock::time_point deadline);
  bool waitPolling(SteadyClock::time_point deadline);
  Woke block(SteadyClock::time_point until, bool notifications);
  // Takes what the other descriptors said; true when one of them ends the wait.
  bool takeOthers(const pollfd* stop, const pollfd* output, const pollfd* process);
  // Reads the events pending; true when any may mean a change.
  bool drain();
  bool watchDirectory();
  void watchFile();
  void watchProcess(int64_t pid);
  void fallBack(Error why);
  void look() {
    file_ = Look::At(path_);
    directory_ = Look::At(dir_);
  }

  std::string path_;
  std::string dir_;
  nanoseconds interval_;
  int fd_ = -1;
  int fileWatch_ = -1;
  int directoryWatch_ = -1;
  // As last seen, while polling.
  Look file_;
  Look directory_;
  Error fallback_;
  int pollError_ = 0;
  bool namesChanged_ = false;
  // The other descriptors polled, each -1 once it has had its say, so that nothing wakes a
  // wait twice: the output, for its reader going away; the process, for its end, or, when
  // it has no descriptor, its ID looked for at intervals; the stop signals' pipe.
  int output_;
  bool outputClosed_ = false;
  int processFd_ = -1;
  int64_t processLooked_ = 0;
  bool processEnded_ = false;
  // The process had ended before the watch was made: the first wait says so at once.
  bool endedUntold_ = false;
  int stop_;
};

Error OSWatch::Start(const WatchOptions& options) {
  const Result<FileInfo> dir = OSFileSystem().Stat(dir_);
  if (!dir.Ok()) return Error::PathError("watch", dir_, dir.Err().SystemCode());
  if (!dir.Value().directory) return Error::PathError("watch", dir_, ENOTDIR);
  look();
  if (options.process != 0) watchProcess(options.process);
  if (options.poll) return Error();
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) {
    fallback_ = watchError(path_, errno);
    return Error();
  }
  const int wd = ::inotify_add_watch(fd_, dir_.c_str(), directoryEvents);
  if (wd < 0) {
    if (errno != ENOSPC && errno != ENOMEM) return watchError(dir_, errno);
    fallBack(watchError(dir_, errno));
    return Error();
  }
  directoryWatch_ = wd;
  watchFile();
  return Error();
}

void OSWatch::watchProcess(int64_t pid) {
  processFd_ = openProcess(pid);
  if (processFd_ >= 0) return;
  if (errno == ESRCH || !processRunning(pid)) {
    processEnded_ = endedUntold_ = true;
    return;
  }
  // An older kernel, or no descriptor free: the process is looked for now and then.
  processLooked_ = pid;
}

void OSWatch::fallBack(Error why) {
  fallback_ = std::move(why);
  namesChanged_ = true;
  ::close(fd_);
  fd_ = -1;
  fileWatch_ = directoryWatch_ = -1;
  look();
}

// The watch follows the name: a file put in its place is watched from the next wait on,
// and the one it replaced no longer.
void OSWatch::watchFile() {
  const int wd = ::inotify_add_watch(fd_, path_.c_str(), fileEvents);
  if (wd < 0) {
    // A missing file is watched for through its directory.
    if (errno == ENOSPC || errno == ENOMEM) fallBack(watchError(path_, errno));
    return;
  }
  if (wd == fileWatch_) return;
  if (fileWatch_ >= 0) ::inotify_rm_watch(fd_, fileWatch_);
  fileWatch_ = wd;
}

// True once the directory is watched again after it went; false while it is not there.
bool OSWatch::watchDirectory() {
  const int wd = ::inotify_add_watch(fd_, dir_.c_str(), directoryEvents);
  if (wd < 0) {
    if (errno == ENOSPC || errno == ENOMEM) fallBack(watchError(dir_, errno));
    return false;
  }
  directoryWatch_ = wd;
  return true;
}

bool OSWatch::waitNotified(SteadyClock::time_point deadline) {
  for (;;) {
    if (directoryWatch_ < 0) {
      // Nothing tells of a directory coming back, so it is looked for at each interval.
      if (watchDirectory()) {
        watchFile();
        namesChanged_ = true;
        return true;
      }
      if (fd_ < 0) return true;
      if (block(std::min(deadline, SteadyClock::now() + interval_), false) == Woke::Other) return true;
      if (SteadyClock::now() >= deadline) return false;
      continue;
    }
    watchFile();
    if (fd_ < 0) return true;
    const Woke woke = block(deadline, true);
    if (woke == Woke::Failed) {
      fallBack(watchError(path_, pollError_));
      return true;
    }
    if (woke == Woke::Other) return true;
    if (woke == Woke::Notified && drain()) {
      // A file that has just taken the name is watched before the caller looks at it, so
      // that nothing written to it after that look goes unnoticed.
      if (fd_ >= 0) watchFile();
      return true;
    }
    if (SteadyClock::now() >= deadline) return false;
  }
}

OSWatch::Woke OSWatch::block(SteadyClock::time_point until, bool notifications) {
  for (;;) {
    std::array<pollfd, 4> fds{};
    nfds_t n = 0;
    const auto add = [&](int fd, short events) -> pollfd* {
      if (fd < 0) return nullptr;
      fds[n] = pollfd{fd, events, 0};
      return &fds[n++];
    };
    const pollfd* const notified = add(notifications ? fd_ : -1, POLLIN);
    const pollfd* const stop = add(stop_, POLLIN);
    // No events asked for: a hang-up or an error is told all the same, and nothing else is.
    const pollfd* const output = add(output_, 0);
    const pollfd* const process = add(processFd_, POLLIN);
    const SteadyClock::time_point now = SteadyClock::now();
    const SteadyClock::time_point limit = processLooked_ != 0 ? std::min(until, now + processLookInterval) : until;
    const nanoseconds left = std::max(limit - now, nanoseconds(0));
    // Rounded up, so that the wait never ends before its deadline.
    const int64_t millis = std::min<int64_t>((left.count() + 999999) / 1000000, INT_MAX);
    const int ready = ::poll(fds.data(), n, static_cast<int>(millis));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      pollError_ = errno;
      // The time is spent asleep, so that a poll that fails at once never spins.
      std::this_thread::sleep_until(until);
      return Woke::Failed;
    }
    if (takeOthers(stop, output, process)) return Woke::Other;
    if (notified != nullptr && notified->revents != 0) return Woke::Notified;
    if (SteadyClock::now() >= until) return Woke::Deadline;
  }
}

bool OSWatch::takeOthers(const pollfd* stop, const pollfd* output, const pollfd* process) {
  bool woke = false;
  if (stop != nullptr && stop->revents != 0) {
    stop_ = -1;
    woke = true;
  }
  if (output != nullptr && output->revents != 0) {
    // A descriptor that is not open cannot lose a reader: its writes fail for themselves.
    outputClosed_ = (output->revents & POLLNVAL) == 0;
    woke = outputClosed_;
    output_ = -1;
  }
  if (process != nullptr && process->revents != 0) {
    ::close(processFd_);
    processFd_ = -1;
    processEnded_ = woke = true;
  }
  if (processLooked_ != 0 && !processRunning(processLooked_)) {
    processLooked_ = 0;
    processEnded_ = woke = true;
  }
  return woke;
}

bool OSWatch::drain() {
  alignas(inotify_event) char buffer[4096];
  bool changed = false;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return changed;
    if (n <= 0) {
      fallBack(watchError(path_, n < 0 ? errno : EIO));
      return true;
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      at += static_cast<ssize_t>(sizeof event + event.len);
      // Events were dropped: anything may have changed.
      if ((event.mask & IN_Q_OVERFLOW) != 0) changed = namesChanged_ = true;
      const bool gone = (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0;
      if (event.wd == fileWatch_) {
        changed = true;
        if ((event.mask & IN_IGNORED) != 0) fileWatch_ = -1;
      } else if (event.wd == directoryWatch_) {
        changed = namesChanged_ = true;
        // A directory moved away no longer holds the name; the path is watched afresh.
        if (gone) {
          if ((event.mask & IN_IGNORED) == 0) ::inotify_rm_watch(fd_, directoryWatch_);
          directoryWatch_ = -1;
        }
      }
    }
  }
}

bool OSWatch::waitPolling(SteadyClock::time_point deadline) {
  // A look at the names tells no more than that the directory was written.
  namesChanged_ = true;
  for (;;) {
    if (block(std::min(deadline, SteadyClock::now() + interval_), false) == Woke::Other) return true;
    if (!(Look::At(path_) == file_ && Look::At(dir_) == directory_)) return true;
    if (SteadyClock::now() >= deadline) return false;
  }
}

}  // namespace

Result<std::unique_ptr<Watch>> NewOSWatch(const std::string& path, const WatchOptions& options) {
  auto watch = std::make_unique<OSWatch>(path, options);
  if (Error err = watch->Start(options); !err.Ok()) return err;
  return std::unique_ptr<Watch>(std::move(watch));
}

}  // namespace kvd
