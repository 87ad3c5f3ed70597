// kvd-pos's run sequence: options, the queue file and its position file checked as
// kvd-check checks them, the plan, the guard, the atomic write; the status.
#pragma once

#include <span>
#include <string>

#include "kvd/base/env.h"
#include "kvd/cli/sink.h"

namespace kvd::pos {

// Runs kvd-pos with `args` (program name removed): the report to `out`, diagnostics to
// `err`. Returns the exit status of the commands' table (kvd/cli/status.h). Files, the
// clock, PWD and the working directory come from `env`.
int run(std::span<const std::string> args, cli::Sink& out, cli::Sink& err, Env& env = OSEnv());

}  // namespace kvd::pos
