#include "kvd/dump/options.h"

#include "kvd/cli/flags.h"

namespace kvd::dump {
namespace {

void declare(cli::FlagSet* flags, Options* o) {
  flags->AddString("file", &o->file, "", "Absolute path to .log file (required)");
  flags->AddString("pos", &o->pos, "", "Optional path to .pos file for offset");
  flags->AddInt64("limit", &o->limit, 0, "Max number of messages to print (0=all)");
  flags->AddBool("header", &o->header, true, "Print header and file metadata");
  flags->AddBool("pretty", &o->pretty, true, "Pretty-print JSON payloads when possible");
}

}  // namespace

ParsedOptions ParseOptions(std::span<const std::string> args, cli::Sink& diagnostics) {
  ParsedOptions result;
  cli::FlagSet flags("kvd-dump");
  declare(&flags, &result.options);
  result.outcome = flags.Parse(args, diagnostics).outcome;
  return result;
}

cli::OptionTable OptionTable() {
  Options o;
  cli::FlagSet flags("kvd-dump");
  declare(&flags, &o);
  cli::OptionTable table = flags.Table();
  // Its two paths are plain strings, so that the usage text keeps saying "string"; what
  // they name is said here, for completion alone.
  for (cli::OptionEntry& entry : table.options) {
    if (entry.name == "file") entry.kind = cli::ValueKind::QueueFile;
    if (entry.name == "pos") entry.kind = cli::ValueKind::PositionFile;
  }
  return table;
}

}  // namespace kvd::dump
