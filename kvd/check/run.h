// The check command's run sequence: options, the queue files, a report for each, the status.
#pragma once

#include <span>
#include <string>

#include "kvd/base/env.h"
#include "kvd/cli/sink.h"

namespace kvd::check {

struct Terminal {
  // Standard error is a terminal, so a progress line may be drawn there, timed by the
  // environment's monotonic clock.
  bool progress = false;
};

// Checks the queue files named by `args` (program name removed), writes the reports to
// `out` and diagnostics to `err`, and returns the exit status of the commands' table
// (kvd/cli/status.h), the highest over all files. Files, salvage copies included, the
// clocks, TZ, PWD and the working directory come from `env`.
int run(std::span<const std::string> args, cli::Sink& out, cli::Sink& err, Env& env = OSEnv(),
        const Terminal& terminal = Terminal());

}  // namespace kvd::check
