// Running the dump command in-process with in-memory sinks.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "kvd/cmd/run.h"
#include "kvd/cli/sink.h"

namespace kvd::testing {

struct RunOutcome {
  int status;
  std::string out;
  std::string err;
};

inline RunOutcome RunKvdDump(const std::vector<std::string>& args) {
  cli::StringSink out;
  cli::StringSink err;
  const int status = cmd::run(args, out, err);
  return {status, out.str(), err.str()};
}

// Header times print in UTC whatever zone the machine is in. The zone is settled once per
// process, so every test binary that runs the command sets this before any test runs.
inline const bool kZoneIsUtc = [] { return ::setenv("TZ", "", 1) == 0; }();

}  // namespace kvd::testing
