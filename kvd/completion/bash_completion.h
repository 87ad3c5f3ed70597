// Bash completion for kvd and its commands, written from the commands' tables of options, so
// that what completes is what each command declares.
#pragma once

#include <span>
#include <string>

#include "kvd/base/result.h"
#include "kvd/cli/flags.h"

namespace kvd::completion {

struct CompletedCommand {
  cli::OptionTable table;
  // Whether the command parses in the GNU style: --version, and "--" ending the options.
  bool gnu = true;
};

// The script that completes `kvd` (its subcommands, then each subcommand's words) and each
// command by its own name. A name or value that is not plain letters, digits, "_" and "-"
// is refused (Usage), so that the script never has to quote what it was given.
Result<std::string> BashCompletion(std::span<const CompletedCommand> commands);

}  // namespace kvd::completion
