#include <csignal>
#include <string>
#include <vector>

#include "kvd/base/stop_signal.h"
#include "kvd/cli/sink.h"
#include "kvd/tail/run.h"

int main(int argc, char** argv) {
  // A reader that goes away makes the next write fail, which ends the command quietly,
  // rather than killing it with a signal a pipeline would count as a failure.
  std::signal(SIGPIPE, SIG_IGN);
  // SIGINT and SIGTERM end it between two records, with the status a shell expects.
  kvd::CatchStopSignals();
  // A process may be started without even a program name.
  const std::vector<std::string> args(argc > 0 ? argv + 1 : argv, argv + (argc > 0 ? argc : 0));
  kvd::cli::FdSink out(1);
  kvd::cli::FdSink err(2);
  kvd::tail::IO io;
  io.outputFd = 1;
  return kvd::tail::run(args, out, err, kvd::OSEnv(), io);
}
