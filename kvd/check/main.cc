#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "kvd/check/run.h"
#include "kvd/cli/sink.h"

int main(int argc, char** argv) {
  // A process may be started without even a program name.
  const std::vector<std::string> args(argc > 0 ? argv + 1 : argv, argv + (argc > 0 ? argc : 0));
  kvd::cli::FdSink out(1);
  kvd::cli::FdSink err(2);
  kvd::check::Terminal terminal;
  terminal.progress = ::isatty(2) == 1;
  terminal.monotonicMillis = [] {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  };
  return kvd::check::run(args, out, err, kvd::OSEnv(), terminal);
}
