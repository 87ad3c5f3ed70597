#include <unistd.h>

#include <string>
#include <vector>

#include "kvd/base/signal_cleanup.h"
#include "kvd/check/run.h"
#include "kvd/cli/sink.h"

int main(int argc, char** argv) {
  // A salvage or a metrics file stopped by a signal takes its half-written file with it.
  kvd::RemoveTemporaryFilesOnSignal();
  // A process may be started without even a program name.
  const std::vector<std::string> args(argc > 0 ? argv + 1 : argv, argv + (argc > 0 ? argc : 0));
  kvd::cli::FdSink out(1);
  kvd::cli::FdSink err(2);
  const kvd::check::Terminal terminal{::isatty(2) == 1};
  return kvd::check::run(args, out, err, kvd::OSEnv(), terminal);
}
