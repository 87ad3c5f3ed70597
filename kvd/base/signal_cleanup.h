// Removing the temporary files of a process that a signal stops: an interrupted write must
// not leave its half-written file behind, under any name. The operating system's file
// system registers each temporary file it creates (FileSystem::CreateTemporary) from when
// it has a name until it is renamed or removed; a command that writes installs the handler.
// SIGKILL no handler sees: what it leaves, the next writer removes
// (FileSystem::RemoveStaleTemporaries).
#pragma once

#include <csignal>
#include <string>

namespace kvd {

// From now on SIGINT, SIGTERM and SIGHUP, unless the process was started with them
// ignored, remove every temporary file registered and then end the process as the signal
// would have without a handler, so that the exit status still names the signal. Call it
// early in main, from the main thread, before anything is written.
void RemoveTemporaryFilesOnSignal();

// Puts off the signals above, in the calling thread, while it lives: a file created and
// then registered under it is never left behind by a signal that fell in between.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

// Marks `path` for removal should one of the signals end the process; a relative path is
// taken from the working directory at that time. False when it cannot be marked: a path
// longer than the system takes, or more temporary files at once than the handler keeps
// room for (32).
bool RegisterTemporaryFile(const std::string& path);

// Unmarks `path`, once it is renamed, removed or no longer temporary; nothing when it was
// not marked.
void ForgetTemporaryFile(const std::string& path);

}  // namespace kvd
