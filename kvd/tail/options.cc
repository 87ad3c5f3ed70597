#include "kvd/tail/options.h"

#include <string_view>

#include "kvd/base/str_cat.h"
#include "kvd/cli/duration.h"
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

ParsedOptions usageError(const cli::FlagSet& flags, std::string_view message, cli::Sink& diagnostics) {
  (void)diagnostics.Write(StrCat(message, "\n", flags.Usage()));
  return {cli::ParseOutcome::Error, {}};
}

// The options whose absence means something are taken as text, and read here.
struct Given {
  std::string n;
  std::optional<std::string> pos;
  std::string offset;
  std::string count;
  std::string poll;
  std::string pid;
  bool json = false;
  bool raw = false;
};

// A queue file is never a position file: the one that follows -pos is an operand, as when
// a shell's pattern gives a queue's files.
bool isPositionFile(std::string_view next) { return !OpenFQueue(StrCat("/", next.substr(next.rfind('/') + 1))).Ok(); }

std::optional<int64_t> nonNegative(std::string_view text) {
  const Result<int64_t> value = cli::ParseFlagInt(text);
  if (!value.Ok() || value.Value() < 0) return std::nullopt;
  return value.Value();
}

// "-n N" counts back from the end, "-n +K" counts on from record K.
std::optional<Start> startOfN(std::string_view text) {
  Start start;
  if (text.starts_with('+')) {
    start.kind = Start::Kind::From;
    text.remove_prefix(1);
  }
  const std::optional<int64_t> count = nonNegative(text);
  if (!count || (start.kind == Start::Kind::From && *count == 0)) return std::nullopt;
  start.count = *count;
  return start;
}

// The options read together; an empty text when they agree, else why not.
std::string settle(const Given& g, Options* o) {
  if (static_cast<int>(!g.n.empty()) + static_cast<int>(g.pos.has_value()) + static_cast<int>(!g.offset.empty()) > 1) {
    return "-n, -pos and -offset each say where to start: give at most one of them";
  }
  if (g.json && g.raw) return "-json and -raw each choose the output: give at most one of them";
  o->output = g.json ? Output::JSONLines : g.raw ? Output::Raw : Output::Listing;
  if (!g.n.empty()) {
    const std::optional<Start> start = startOfN(g.n);
    if (!start)
      return StrCat("invalid value ", cli::Quote(g.n), " for -n: a count N, or +K for record K on (K from 1)");
    o->start = *start;
  } else if (g.pos) {
    o->start = {Start::Kind::Position, 0, *g.pos};
  } else if (!g.offset.empty()) {
    const std::optional<int64_t> offset = nonNegative(g.offset);
    if (!offset) return StrCat("invalid value ", cli::Quote(g.offset), " for -offset: a byte offset");
    o->start = {Start::Kind::Offset, *offset, ""};
  }
  if (!g.count.empty()) {
    o->count = nonNegative(g.count);
    if (!o->count) return StrCat("invalid value ", cli::Quote(g.count), " for -count: a number of records");
  }
  if (!g.poll.empty()) {
    o->poll = cli::ParseDuration(g.poll);
    if (!o->poll) return StrCat("invalid value ", cli::Quote(g.poll), " for -poll: a duration such as 500ms or 2s");
  }
  if (!g.pid.empty()) {
    const std::optional<int64_t> pid = nonNegative(g.pid);
    if (!pid || *pid == 0 || *pid > INT32_MAX)
      return StrCat("invalid value ", cli::Quote(g.pid), " for -pid: a process ID");
    o->pid = pid;
  }
  return "";
}

}  // namespace

ParsedOptions ParseOptions(std::span<const std::string> args, cli::Sink& diagnostics) {
  ParsedOptions result;
  Options& o = result.options;
  Given g;
  cli::FlagSet flags("kvd-tail");
  flags.SetPreamble(std::string(synopsis));
  flags.AddString("n", &g.n, "", "Start at the last N records, or with +K at record K (default 10)");
  flags.AddOptionalString("pos", &g.pos, isPositionFile,
                          "Start where the consumer's position file stands; without one, at the\n"
                          "consumer's own position: FILE's beside it, or QUEUE's current one");
  flags.AddString("offset", &g.offset, "", "Start at this byte offset, a record boundary");
  flags.AddBool("f", &o.follow, false, "Follow: print records as they are appended, across rotation");
  flags.AddString("count", &g.count, "", "Stop after this many records");
  flags.AddString("poll", &g.poll, "", "Look for changes this often (500ms, 2s) instead of being notified");
  flags.AddString("pid", &g.pid, "", "Stop following once this process has ended");
  flags.AddBool("json", &g.json, false, "Print one JSON object per record (JSON Lines)");
  flags.AddBool("raw", &g.raw, false, "Print the payloads alone, each followed by a newline");
  flags.AddBool("pretty", &o.pretty, true, "Pretty-print JSON payloads when possible");

  const cli::ParseResult parsed = flags.Parse(args, diagnostics);
  result.outcome = parsed.outcome;
  if (parsed.outcome != cli::ParseOutcome::Ok) return result;
  const size_t paths = args.size() - parsed.rest;
  if (paths == 0) return usageError(flags, "missing FILE or QUEUE: name the queue file or queue to read", diagnostics);
  o.files.assign(args.begin() + static_cast<std::ptrdiff_t>(parsed.rest), args.end());
  if (const std::string problem = settle(g, &o); !problem.empty()) return usageError(flags, problem, diagnostics);
  return result;
}

}  // namespace kvd::tail
