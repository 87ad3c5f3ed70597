// Everything a command takes from the system it runs on: files, the time, environment
// variables, the working directory, and waiting for files to change. Commands reach the
// system only through an Env, so that tests can hand them one of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kvd/base/error.h"
#include "kvd/base/file_system.h"
#include "kvd/base/result.h"

namespace kvd {

struct WatchOptions {
  // Look at the file every pollInterval rather than be told of changes. A watch also falls
  // back to this when notifications cannot be had.
  bool poll = false;
  // Taken as 1 ms when shorter, so that polling never spins.
  std::chrono::nanoseconds pollInterval = std::chrono::seconds(1);
  // A descriptor the command writes its output to, or -1: a wait also ends when the output
  // loses its reader (a pipe whose reading end is closed, a terminal hung up), so that a
  // follower that has nothing to write learns that nobody reads it any more.
  int output = -1;
  // A process ID, or 0: a wait also ends when that process has ended.
  int64_t process = 0;
};

// Wakes a follower of a file by name: for a change to the file that has the name (appended,
// truncated, rewritten, removed) and for a change among the names in its directory (the
// file renamed, replaced or removed, another file appearing), so that rotation shows too.
// While nothing changes it costs no wakeups, unless it polls.
class Watch {
 public:
  virtual ~Watch() = default;
  // Blocks until the file or its directory may have changed since the watch was made or
  // the last Wait returned, or until `timeout` has passed: true for the first, false for the
  // second. A true may be spurious; the caller looks again either way.
  virtual bool Wait(std::chrono::nanoseconds timeout) = 0;
  // Why the watch polls though it was not asked to: notifications could not be had, or
  // were lost on the way (the per-user limits, a failed read). No error while notified.
  virtual Error Fallback() const = 0;
  // Whether the names in the directory may have changed by the time the last Wait returned
  // true: a name added, removed or renamed. True whenever the watch cannot tell, as when it
  // polls, so that a caller looks at the directory only when it has to.
  virtual bool NamesChanged() const = 0;
  // Whether the output of the options has lost its reader, and whether their process has
  // ended. Each of these, and a stop asked for (Env::StopSignal), ends one wait at once;
  // later waits block as before, so that a caller that goes on never spins.
  virtual bool OutputClosed() const = 0;
  virtual bool ProcessEnded() const = 0;
};

class Env {
 public:
  virtual ~Env() = default;
  virtual FileSystem& Files() = 0;
  // Whole seconds since the Unix epoch: the wall clock, the one the commands judge times by.
  virtual int64_t NowSeconds() = 0;
  // Time since a fixed start that never goes back, for measuring how long things take.
  virtual std::chrono::nanoseconds MonotonicTime() = 0;
  virtual void Sleep(std::chrono::nanoseconds duration) = 0;
  // A watch on the file `path`, by name: the file need not exist, but its directory must.
  virtual Result<std::unique_ptr<Watch>> WatchFile(const std::string& path, const WatchOptions& options) = 0;
  // The environment variable `name`, or nullopt when it is unset.
  virtual std::optional<std::string> Variable(const std::string& name) const = 0;
  // The working directory as the system reports it, symbolic links resolved; on failure
  // the system's error (a removed directory gives "no such file or directory").
  virtual Result<std::string> WorkingDirectory() = 0;
  // The signal (SIGINT, SIGTERM) that has asked the command to stop at a point of its own
  // choosing, or 0: in the operating system's environment, once CatchStopSignals
  // (stop_signal.h) has been called.
  virtual int StopSignal() = 0;
};

// The operating system's environment, over OSFileSystem(); its watches use the kernel's
// file notifications.
Env& OSEnv();

}  // namespace kvd
