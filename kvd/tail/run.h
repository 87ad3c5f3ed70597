// The tail command's run sequence: options, the queue file, where to start, the records
// and, when asked, the following; the status.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "kvd/base/env.h"
#include "kvd/cli/sink.h"

namespace kvd::tail {

struct IO {
  // The descriptor `out` writes to, which a follower watches for its reader going away
  // while it waits; -1 for none. Over a test environment it only has to be set for the
  // environment's CloseOutputReader to be seen.
  int outputFd = -1;
  // How much of a queue file is read at once, and how much output is gathered before it is
  // written while catching up; everything gathered is written before each wait.
  size_t readBuffer = 128 * 1024;
  size_t outputBlock = 64 * 1024;
};

// Runs kvd-tail with `args` (program name removed): records to `out`, notes and
// diagnostics to `err`. Returns the exit status of the commands' table (kvd/cli/status.h),
// 0 also when the output's reader has gone, 128 + the signal when a stop signal ended it.
// Files, the clocks, the waits, the stop signal, PWD and the working directory all come
// from `env`.
int run(std::span<const std::string> args, cli::Sink& out, cli::Sink& err, Env& env = OSEnv(), const IO& io = IO());

}  // namespace kvd::tail
