/*
 * Turns kvd-tail's arguments into an Options value, or into an outcome that ends the run.
 * ParseOptions has declare bind each flag to a field of Options or of the scratch struct Given,
 * lets the FlagSet parse into them, and then has settle check the combinations and fold Given into
 * Options. That order matters, since settle reads what parsing stored. OptionTable goes through
 * the same declare without parsing, so the table and the parser describe the same flags.
 */
#include "kvd/tail/options.h"

#include <string_view>

#include "kvd/base/str_cat.h"
#include "kvd/cli/quote.h"
#include "kvd/format/queue_file.h"

namespace kvd::tail {
namespace {

// The FlagSet's own usage lists the options; what comes after them is said here.
constexpr std::string_view synopsis =
    "  kvd-tail [options] FILE...\n"
    "  kvd-tail [options] QUEUE\n"
    "Prints the last records of the queue file FILE, or of the queue QUEUE written\n"
    "DIR/source.dest.method (its files in order; several FILEs of one queue read alike),\n"
    "10 unless told otherwise, and with -f every record appended after them as soon as it\n"
    "is whole, across rotation to the queue's next file.\n"
    "Exit status: 0 done, 2 usage error, 3 a start that is no record boundary or a position\n"
    "file that cannot be read, 4 a file that cannot be found, read or written, a bad header,\n"
    "damage; 128+N when signal N stopped it (130 for SIGINT and 143 for SIGTERM).\n"
    "Options:\n";

// A queue file is never a position file: the one that follows -pos is an operand, as when
// a shell's pattern gives a queue's files.
bool isPositionFile(std::string_view next) { return !OpenFQueue(StrCat("/", next.substr(next.rfind('/') + 1))).Ok(); }

// "-n N" counts back from the end, "-n +K" counts on from record K.
std::optional<Start> startOfN(std::string_view text) {
  // Starts out as Kind::Last, which text without a plus sign keeps: "5" gives the last 5 records,
  // "+5" gives From with count 5.
  Start start;
  if (text.starts_with('+')) {
    start.kind = Start::Kind::From;
    text.remove_prefix(1);
  }
  const Result<int64_t> count = cli::ParseNumber(text);
  // Zero is refused only after a plus, as records are numbered from 1; a plain "0" is accepted and
  // shows no earlier records.
  if (!count.Ok() || count.Value() < 0 || (start.kind == Start::Kind::From && count.Value() == 0)) return std::nullopt;
  start.count = count.Value();
  return start;
}

// What the options are read into before they are read together.
struct Given {
  // Set but empty differs from unset: settle still picks a Position start for it, and the run then
  // looks for the consumer's own position file.
  std::optional<std::string> pos;
  // Optional so that offset 0, the file's first byte, is told apart from no -offset.
  std::optional<int64_t> offset;
  bool json = false;
  bool raw = false;
};

void declare(cli::FlagSet* flags, Options* o, Given* g) {
  flags->SetPreamble(std::string(synopsis));
  // Written straight into o->start, whose default already means the last ten, so settle touches it
  // only for -pos or -offset.
  flags->AddValue<Start>("n", &o->start, startOfN, "a count N, or +K for record K on (K from 1)", "N|+K",
                         "Start at the last N records, or with +K at record K (default 10)", cli::ValueKind::Number);
  flags->AddOptionalString("pos", &g->pos, isPositionFile,
                           "Start where the consumer's position file stands; without one, at the\n"
                           "consumer's own position: FILE's beside it, or QUEUE's current one",
                           cli::ValueKind::PositionFile);
  flags->AddNumber("offset", &g->offset, cli::nonNegative, "Start at this byte offset, a record boundary");
  flags->AddBool("f", &o->following.follow, false, "Follow: print records as they are appended, across rotation");
  flags->AddNumber("count", &o->following.count, cli::nonNegative, "Stop after this many records");
  flags->AddDuration("poll", &o->following.poll, false,
                     "Look for changes this often (500ms, 2s) instead of being notified");
  // The range begins at 1 because Following::Watch uses 0 to say that no process is watched.
  flags->AddNumber("pid", &o->following.pid, {1, INT32_MAX}, "Stop following once this process has ended",
                   cli::ValueKind::Process);
  flags->AddBool("json", &g->json, false, "Print one JSON object per record (JSON Lines)");
  flags->AddBool("raw", &g->raw, false, "Print the payloads alone, each followed by a newline");
  flags->AddBool("pretty", &o->pretty, true, "Pretty-print JSON payloads when possible");
  flags->SetOperands(&o->files, cli::ValueKind::Queue);
}

// The options read together; an empty text when they agree, else why not.
std::string settle(const cli::FlagSet& flags, const Given& g, Options* o) {
  if (o->files.empty()) return "missing FILE or QUEUE: name the queue file or queue to read";
  // Asks the FlagSet, not the values, because o->start looks the same after "-n 10" as with no -n.
  // Each flag given adds one, so "-n 5 -offset 0" makes 2 and is refused.
  if (int{flags.Given("n")} + int{flags.Given("pos")} + int{flags.Given("offset")} > 1) {
    return "-n, -pos and -offset each say where to start: give at most one of them";
  }
  if (g.json && g.raw) return "-json and -raw each choose the output: give at most one of them";
  o->output = g.json ? Output::JSONLines : g.raw ? Output::Raw : Output::Listing;
  if (g.pos) o->start = {Start::Kind::Position, 0, *g.pos};
  if (g.offset) o->start = {Start::Kind::Offset, *g.offset, ""};
  return "";
}

}  // namespace

ParsedOptions ParseOptions(std::span<const std::string> args, cli::Sink& out, cli::Sink& diagnostics) {
  ParsedOptions result;
  Given g;
  cli::FlagSet flags("kvd-tail", cli::FlagSet::Style::GNU);
  declare(&flags, &result.options, &g);
  result.outcome = flags.Parse(args, out, diagnostics).outcome;
  // Leaves before settle, so that a request for help is not refused for its missing FILE.
  if (result.outcome != cli::ParseOutcome::Ok) return result;
  if (const std::string problem = settle(flags, g, &result.options); !problem.empty()) {
    flags.UsageError(problem, diagnostics);
    // A fresh result, so the caller gets default options rather than those half settled.
    return {cli::ParseOutcome::Error, {}};
  }
  return result;
}

cli::OptionTable OptionTable() {
  // These locals only give declare fields to bind to; no arguments are ever read into them.
  Options o;
  Given g;
  cli::FlagSet flags("kvd-tail", cli::FlagSet::Style::GNU);
  declare(&flags, &o, &g);
  return flags.Table();
}

}  // namespace kvd::tail
