// Running the commands in-process over a test environment, with their standard streams
// gathered in memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvd/base/env.h"
#include "kvd/check/run.h"
#include "kvd/cli/sink.h"
#include "kvd/dump/run.h"
#include "kvd/pos/run.h"
#include "kvd/tail/run.h"
#include "kvd/testing/queue_file.h"
#include "kvd/testing/test_env.h"

namespace kvd::testing {

// How a run ended, and what it wrote.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

inline Outcome RunKvdDump(const std::vector<std::string>& args, Env& env,
                          const dump::IOSizes& sizes = dump::IOSizes()) {
  cli::StringSink out;
  cli::StringSink err;
  const int status = dump::run(args, out, err, env, sizes);
  return {status, out.Text(), err.Text()};
}

inline Outcome RunKvdCheck(const std::vector<std::string>& args, Env& env,
                           const check::Terminal& terminal = check::Terminal()) {
  cli::StringSink out;
  cli::StringSink err;
  const int status = check::run(args, out, err, env, terminal);
  return {status, out.Text(), err.Text()};
}

inline Outcome RunKvdTail(const std::vector<std::string>& args, Env& env, const tail::IO& io = tail::IO()) {
  cli::StringSink out;
  cli::StringSink err;
  const int status = tail::run(args, out, err, env, io);
  return {status, out.Text(), err.Text()};
}

inline Outcome RunKvdPos(const std::vector<std::string>& args, Env& env) {
  cli::StringSink out;
  cli::StringSink err;
  const int status = pos::run(args, out, err, env);
  return {status, out.Text(), err.Text()};
}

// An environment over the operating system's file system in which header times print in
// UTC, whatever zone the machine is in.
inline TestEnv DiskEnv() {
  TestEnv env(OSFileSystem());
  env.SetVariable("TZ", "");
  return env;
}

// kvd-dump's lines for records whose payloads it shows as stored: the first numbered
// `number`, at `offset`, the rest following it.
inline std::string RecordLines(int64_t number, int64_t offset, const std::vector<std::string>& payloads) {
  std::string lines;
  for (const std::string& payload : payloads) {
    lines += "#" + std::to_string(number++) + " offset=" + std::to_string(offset) +
             " length=" + std::to_string(recordOverhead + static_cast<int64_t>(payload.size())) + "\n" + payload + "\n";
    offset += recordOverhead + static_cast<int64_t>(payload.size());
  }
  return lines;
}

}  // namespace kvd::testing
