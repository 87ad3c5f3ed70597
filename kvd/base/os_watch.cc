#include "kvd/base/os_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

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
        interval_(std::max(options.pollInterval, nanoseconds(std::chrono::milliseconds(1)))) {}
  ~OSWatch() override {
    if (fd_ >= 0) ::close(fd_);
  }
  OSWatch(const OSWatch&) = delete;
  OSWatch& operator=(const OSWatch&) = delete;

  // Sets up notifications; a failure that polling gets around leaves the watch polling.
  Error Start(bool poll);

  bool Wait(nanoseconds timeout) override {
    // A year stands for longer: the deadline must not overflow the clock.
    const nanoseconds capped = std::clamp(timeout, nanoseconds(0), nanoseconds(std::chrono::hours(24 * 365)));
    const SteadyClock::time_point deadline = SteadyClock::now() + capped;
    const bool changed = fd_ >= 0 ? waitNotified(deadline) : waitPolling(deadline);
    if (fd_ < 0) look();
    return changed;
  }

  Error Fallback() const override { return fallback_; }

 private:
  bool waitNotified(SteadyClock::time_point deadline);
  bool waitPolling(SteadyClock::time_point deadline);
  // Reads the events pending; true when any may mean a change.
  bool drain();
  bool watchDirectory();
  void watchFile();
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
};

Error OSWatch::Start(bool poll) {
  const Result<FileInfo> dir = OSFileSystem().Stat(dir_);
  if (!dir.Ok()) return Error::PathError("watch", dir_, dir.Err().SystemCode());
  if (!dir.Value().directory) return Error::PathError("watch", dir_, ENOTDIR);
  look();
  if (poll) return Error();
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

void OSWatch::fallBack(Error why) {
  fallback_ = std::move(why);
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
        return true;
      }
      if (fd_ < 0) return true;
      const SteadyClock::time_point now = SteadyClock::now();
      if (now >= deadline) return false;
      std::this_thread::sleep_until(std::min(deadline, now + interval_));
      continue;
    }
    watchFile();
    if (fd_ < 0) return true;
    const nanoseconds left = std::max(deadline - SteadyClock::now(), nanoseconds(0));
    // Rounded up, so that the wait never ends before its deadline.
    const int64_t millis = std::min<int64_t>((left.count() + 999999) / 1000000, INT_MAX);
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(millis));
    if (ready < 0 && errno != EINTR) {
      fallBack(watchError(path_, errno));
      return true;
    }
    if (ready > 0 && drain()) {
      // A file that has just taken the name is watched before the caller looks at it, so
      // that nothing written to it after that look goes unnoticed.
      if (fd_ >= 0) watchFile();
      return true;
    }
    if (SteadyClock::now() >= deadline) return false;
  }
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
      if ((event.mask & IN_Q_OVERFLOW) != 0) changed = true;
      const bool gone = (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0;
      if (event.wd == fileWatch_) {
        changed = true;
        if ((event.mask & IN_IGNORED) != 0) fileWatch_ = -1;
      } else if (event.wd == directoryWatch_) {
        changed = true;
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
  for (;;) {
    const SteadyClock::time_point now = SteadyClock::now();
    std::this_thread::sleep_until(std::min(deadline, now + interval_));
    if (!(Look::At(path_) == file_ && Look::At(dir_) == directory_)) return true;
    if (SteadyClock::now() >= deadline) return false;
  }
}

}  // namespace

Result<std::unique_ptr<Watch>> NewOSWatch(const std::string& path, const WatchOptions& options) {
  auto watch = std::make_unique<OSWatch>(path, options);
  if (Error err = watch->Start(options.poll); !err.Ok()) return err;
  return std::unique_ptr<Watch>(std::move(watch));
}

}  // namespace kvd
