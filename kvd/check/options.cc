/*
 * Declares the command line in one place, `declare`, and uses it both to parse arguments and to
 * produce the option table. Each option is tied by pointer to a field of an Options object, which
 * the FlagSet fills as it parses. ParseOptions then checks what no single option can tell: that a
 * path was given and that two reports do not share standard output.
 */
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

// Keeps addresses of the fields of `o`, so the object must stay in place for as long as `flags` is
// used.
void declare(cli::FlagSet* flags, Options* o) {
  flags->SetPreamble(std::string(synopsis));
  flags->AddPath("pos", &o->pos, cli::ValueKind::PositionFile,
                 "Position file of the one queue file given (default: its .pos sibling)");
  flags->AddBool("json", &o->json, false, "Print one JSON object per queue file (JSON Lines)");
  flags->AddBool("q", &o->quiet, false, "Quiet: print nothing on standard output; the exit status tells");
  flags->AddBool("stats", &o->stats, false, "Add payload size and kind statistics");
  // No default is passed here; the 32 comes from the field's initial value in Options.
  flags->AddNumber("context", &o->context, cli::nonNegative,
                   "Bytes of hexdump shown before and after each break, 0 for none");
  flags->AddPath("salvage", &o->salvage, cli::ValueKind::Directory,
                 "Write a repaired copy of each file with a break into this directory");
  flags->AddPath(
      "prom", &o->prom, cli::ValueKind::OutputFile,
      "Write metrics in the Prometheus text format to this file, replaced atomically (- for standard output)");
  flags->SetOperands(&o->paths, cli::ValueKind::Queue);
}

}  // namespace

ParsedOptions ParseOptions(std::span<const std::string> args, cli::Sink& out, cli::Sink& diagnostics) {
  ParsedOptions result;
  Options& o = result.options;
  cli::FlagSet flags("kvd-check", cli::FlagSet::Style::GNU);
  declare(&flags, &o);
  result.outcome = flags.Parse(args, out, diagnostics).outcome;
  // Help and errors end here, before the checks below, so asking for help without a path is not
  // answered with a complaint about the missing path.
  if (result.outcome != cli::ParseOutcome::Ok) return result;
  std::string_view problem;
  // At most one problem is reported, the missing path first. `-json -prom -` with a path fails on
  // the second test, while `-json -prom FILE` passes because the metrics go elsewhere.
  if (o.paths.empty()) {
    problem = "missing PATH: name at least one queue file or directory";
  } else if (o.prom == "-" && o.json) {
    problem = "-json and -prom - cannot both write to standard output";
  }
  if (problem.empty()) return result;
  flags.UsageError(problem, diagnostics);
  // Returns fresh Options instead of `result`, so the rejected values do not reach the caller.
  return {cli::ParseOutcome::Error, {}};
}

// The local Options only gives `declare` fields to point at; nothing is parsed into it.
cli::OptionTable OptionTable() {
  Options o;
  cli::FlagSet flags("kvd-check", cli::FlagSet::Style::GNU);
  declare(&flags, &o);
  return flags.Table();
}

}  // namespace kvd::check
