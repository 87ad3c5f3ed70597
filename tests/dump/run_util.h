// Running the dump command in-process with in-memory sinks.
#pragma once

#include <string>
#include <vector>

#include "kvd/cli/sink.h"
#include "kvd/dump/run.h"
#include "kvd/testing/test_env.h"

namespace kvd::testing {

struct RunOutcome {
  int status;
  std::string out;
  std::string err;
};

inline RunOutcome RunKvdDump(const std::vector<std::string>& args, Env& env,
                             const dump::IOSizes& sizes = dump::IOSizes()) {
  cli::StringSink out;
  cli::StringSink err;
  const int status = dump::run(args, out, err, env, sizes);
  return {status, out.Text(), err.Text()};
}

// An environment over the operating system's file system in which header times print in
// UTC, whatever zone the machine is in.
inline TestEnv DiskEnv() {
  TestEnv env(OSFileSystem());
  env.SetVariable("TZ", "");
  return env;
}

}  // namespace kvd::testing
