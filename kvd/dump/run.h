// The dump command's run sequence: options, the queue file, the listing, the status.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "kvd/base/env.h"
#include "kvd/cli/sink.h"

namespace kvd::dump {

// How much of the queue file is read at once and how much of the listing is gathered
// before it is written; 0 writes without a buffer and reads with the smallest one. The
// listing is the same whatever they are.
struct IOSizes {
  size_t readBuffer = 128 * 1024;
  size_t outputBlock = 64 * 1024;
};

// Lists the queue file named by the options in `args` (program name removed) on `out`,
// writes diagnostics to `err`, and returns the exit status: 0 when a listing or the help
// text was written, 1 when the queue file could not be named, opened, validated or
// positioned (or the listing could not be written), 2 for option errors. Files, the time,
// TZ, PWD and the working directory all come from `env`.
int run(std::span<const std::string> args, cli::Sink& out, cli::Sink& err, Env& env = OSEnv(),
        const IOSizes& sizes = IOSizes());

}  // namespace kvd::dump
