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
  // The paths as given, made absolute by the run.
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

// Parses the arguments (program name already removed): options and paths in any order. On
// help or --version, writes them to `out`; on an error, its one line to `diagnostics`.
ParsedOptions ParseOptions(std::span<const std::string> args, cli::Sink& out, cli::Sink& diagnostics);

// The options kvd-check declares, for completion.
cli::OptionTable OptionTable();

}  // namespace kvd::check
