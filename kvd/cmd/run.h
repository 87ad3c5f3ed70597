// The dump command's run sequence: options, the queue file, the listing, the status.
#pragma once

#include <span>
#include <string>

#include "kvd/cmd/sink.h"

namespace kvd::cmd {

// Lists the queue file named by the options in `args` (program name removed) on `out`,
// writes diagnostics to `err`, and returns the exit status: 0 when a listing or the help
// text was written, 1 when the queue file could not be named, opened, validated or
// positioned (or the listing could not be written), 2 for option errors.
int run(std::span<const std::string> args, Sink& out, Sink& err);

}  // namespace kvd::cmd
