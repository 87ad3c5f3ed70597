// The options of kvd-dump.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "kvd/cli/flags.h"
#include "kvd/cli/sink.h"

namespace kvd::dump {

struct Options {
  std::string file;
  std::string pos;
  int64_t limit = 0;
  bool header = true;
  bool pretty = true;
};

struct ParsedOptions {
  cli::ParseOutcome outcome = cli::ParseOutcome::Ok;
  Options options;
};

// Parses the arguments (program name already removed). On help, writes the usage text to
// `diagnostics`; on an error, writes the message line and then the usage text.
// Arguments left over after the first non-option are ignored.
ParsedOptions ParseOptions(std::span<const std::string> args, cli::Sink& diagnostics);

// The options kvd-dump declares, for completion.
cli::OptionTable OptionTable();

}  // namespace kvd::dump
