#include <csignal>
#include <string>
#include <vector>

#include "kvd/base/signal_cleanup.h"
#include "kvd/cli/sink.h"
#include "kvd/pos/run.h"

int main(int argc, char** argv) {
  // A reader that goes away makes the next write fail rather than kill the command midway.
  std::signal(SIGPIPE, SIG_IGN);
  // A write stopped by a signal takes its new, not yet renamed position file with it.
  kvd::RemoveTemporaryFilesOnSignal();
  // A process may be started without even a program name.
  const std::vector<std::string> args(argc > 0 ? argv + 1 : argv, argv + (argc > 0 ? argc : 0));
  kvd::cli::FdSink out(1);
  kvd::cli::FdSink err(2);
  return kvd::pos::run(args, out, err, kvd::OSEnv());
}
