/*
 * Declares the flags of kvd-dump with their defaults and parses the arguments into the options it
 * returns.
 */
#include "kvd/dump/options.h"

#include "kvd/cli/flags.h"

namespace kvd::dump {

ParsedOptions ParseOptions(std::span<const std::string> args, cli::Sink& diagnostics) {
  ParsedOptions result;
  Options& o = result.options;
  cli::FlagSet flags("kvd-dump");
  // The flags are bound to fields of result by address.
  flags.AddString("file", &o.file, "", "Absolute path to .log file (required)");
  flags.AddString("pos", &o.pos, "", "Optional path to .pos file for offset");
  flags.AddInt64("limit", &o.limit, 0, "Max number of messages to print (0=all)");
  flags.AddBool("header", &o.header, true, "Print header and file metadata");
  flags.AddBool("pretty", &o.pretty, true, "Pretty-print JSON payloads when possible");

  // An absent -file still parses; run checks for the empty string and reports it.
  result.outcome = flags.Parse(args, diagnostics).outcome;
  return result;
}

}  // namespace kvd::dump
