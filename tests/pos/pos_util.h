// Running kvd-pos in-process over a test environment.
#pragma once

#include <string>
#include <vector>

#include "kvd/base/env.h"
#include "kvd/cli/sink.h"
#include "kvd/pos/run.h"

namespace kvd::testing {

// What one run leaves behind: the exit status and the text of both output streams.
struct PosOutcome {
  int status;
  std::string out;
  std::string err;
};

// Uses fresh sinks, while changes to env last into the next run.
inline PosOutcome RunKvdPos(const std::vector<std::string>& args, Env& env) {
  cli::StringSink out;
  cli::StringSink err;
  const int status = pos::run(args, out, err, env);
  return {status, out.Text(), err.Text()};
}

}  // namespace kvd::testing
