// The options of kvd-check.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kvd/cli/flags.h"
#include "kvd/cli/sink.h"

namespace kvd::check {

struct Options {
  std::string pos;
  bool json = false;
  bool quiet = false;
  bool stats = false;
  int64_t context = 32;
  std::string salvage;
  // Where the metrics go, "-" for standard output; empty for none.
  std::string prom;
  // The queue files and directories to check, as given.
  std::vector<std::string> paths;
};

struct ParsedOptions {
  cli::ParseOutcome outcome = cli::ParseOutcome::Ok;
  Options options;
};

// Parses the arguments (program name already removed): options first, then the paths. On
// help, writes the usage text to `diagnostics`; on an error, its message and the usage text.
ParsedOptions ParseOptions(std::span<const std::string> args, cli::Sink& diagnostics);

}  // namespace kvd::check
