#include "kvd/check/options.h"

#include "kvd/base/str_cat.h"

namespace kvd::check {
namespace {

// The FlagSet's own usage lists the options; what comes after them is said here.
constexpr std::string_view synopsis =
    "  kvd-check [options] PATH|QUEUE...\n"
    "Checks queue files (every queue in a directory PATH, every file of a QUEUE written\n"
    "DIR/source.dest.method): the header block, the framing of every record, damage and\n"
    "what lies after it, and consumer position files; then sums up each queue, its\n"
    "consumer's place and backlog across its files.\n"
    "Exit status: 0 clean, 1 only torn or zero tails in the last files of their queues,\n"
    "2 usage error, 3 a position file disagrees or cannot be read, 4 damage, an abandoned\n"
    "tail or a file that cannot be found, read or written; 128+N when signal N ended it.\n"
    "Options:\n";

ParsedOptions usageError(const cli::FlagSet& flags, std::string_view message, cli::Sink& diagnostics) {
  (void)diagnostics.Write(StrCat(message, "\n", flags.Usage()));
  return {cli::ParseOutcome::Error, {}};
}

}  // namespace

ParsedOptions ParseOptions(std::span<const std::string> args, cli::Sink& diagnostics) {
  ParsedOptions result;
  Options& o = result.options;
  cli::FlagSet flags("kvd-check");
  flags.SetPreamble(std::string(synopsis));
  flags.AddString("pos", &o.pos, "", "Position file of the one queue file given (default: its .pos sibling)");
  flags.AddBool("json", &o.json, false, "Print one JSON object per queue file (JSON Lines)");
  flags.AddBool("q", &o.quiet, false, "Print nothing on standard output; the exit status tells");
  flags.AddBool("stats", &o.stats, false, "Add payload size and kind statistics");
  flags.AddInt64("context", &o.context, 32, "Bytes of hexdump shown before and after each break, 0 for none");
  flags.AddString("salvage", &o.salvage, "", "Write a repaired copy of each file with a break into this directory");
  flags.AddString(
      "prom", &o.prom, "",
      "Write metrics in the Prometheus text format to this file, replaced atomically (- for standard output)");

  const cli::ParseResult parsed = flags.Parse(args, diagnostics);
  result.outcome = parsed.outcome;
  if (parsed.outcome != cli::ParseOutcome::Ok) return result;
  o.paths.assign(args.begin() + static_cast<std::ptrdiff_t>(parsed.rest), args.end());
  if (o.paths.empty()) return usageError(flags, "missing PATH: name at least one queue file or directory", diagnostics);
  if (o.context < 0)
    return usageError(flags, StrCat("invalid value ", o.context, " for -context: must not be negative"), diagnostics);
  if (o.prom == "-" && o.json) {
    return usageError(flags, "-json and -prom - cannot both write to standard output", diagnostics);
  }
  return result;
}

}  // namespace kvd::check
