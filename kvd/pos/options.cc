#include "kvd/pos/options.h"

#include "kvd/base/str_cat.h"
#include "kvd/cli/duration.h"
#include "kvd/cli/quote.h"

namespace kvd::pos {
namespace {

// The FlagSet's own usage lists the options; what comes after them is said here.
constexpr std::string_view synopsis =
    "  kvd-pos [options] QUEUEFILE\n"
    "  kvd-pos [options] DIR/src.dest.method\n"
    "Shows where a consumer's position file (QUEUEFILE's .pos sibling, or -pos) stands in\n"
    "the queue file, and with -set plans a move to a record boundary, which -write carries\n"
    "out. Stop the consumer first. Given a queue, shows the consumer's place in it (the last\n"
    "of its files with a position file) and its backlog across files, and plans within that\n"
    "file.\n"
    "WHERE: start, end, record:N (before record N, from 1), offset:O (a record boundary),\n"
    "+K or -K (K records on or back from the current position).\n"
    "Exit status: 0 shown, planned or written, 2 usage error, 3 the position disagrees with\n"
    "the queue file or the target is refused, 4 a file that cannot be found, read or\n"
    "written, a consumer that may be running, a change while writing; 128+N when signal N\n"
    "ended it.\n"
    "Options:\n";

ParsedOptions usageError(const cli::FlagSet& flags, std::string_view message, cli::Sink& diagnostics) {
  (void)diagnostics.Write(StrCat(message, "\n", flags.Usage()));
  return {cli::ParseOutcome::Error, {}};
}

// The options whose absence means something are taken as text, and read here.
struct Given {
  std::string set;
  std::string events;
  std::string idle;
};

std::optional<int64_t> integer(std::string_view text) {
  const Result<int64_t> value = cli::ParseFlagInt(text);
  if (!value.Ok()) return std::nullopt;
  return value.Value();
}

// The options read together; an empty text when they agree, else why not.
std::string settle(const Given& g, Options* o) {
  if (!g.set.empty()) {
    o->target = ParseTarget(g.set);
    if (!o->target) {
      return StrCat("invalid value ", cli::Quote(g.set),
                    " for -set: start, end, record:N, offset:O, +K or -K (N and K from 1)");
    }
  }
  if (!g.events.empty()) {
    const std::optional<int64_t> events = integer(g.events);
    if (!events || *events < 0 || *events > UINT32_MAX) {
      return StrCat("invalid value ", cli::Quote(g.events), " for -events: a count from 0 to 4294967295");
    }
    o->events = static_cast<uint32_t>(*events);
  }
  if (!g.idle.empty()) {
    const std::optional<std::chrono::nanoseconds> idle = cli::ParseDuration(g.idle, true);
    if (!idle) return StrCat("invalid value ", cli::Quote(g.idle), " for -idle: a duration such as 10s or 500ms, or 0");
    o->idle = *idle;
  }
  if (!o->target && (o->events || o->unchecked || o->write || o->force)) {
    return "-events, -unchecked, -write and -force go with -set: give -set WHERE";
  }
  // Meant for the undo line alone, which names both.
  if (o->unchecked && (o->target->kind != PositionTarget::Kind::Offset || !o->events)) {
    return "-unchecked restores a position exactly: it needs -set offset:O and -events";
  }
  if (o->target && o->target->kind == PositionTarget::Kind::Offset && o->target->value < 0 && !o->unchecked) {
    return StrCat("invalid value ", cli::Quote(g.set), " for -set: an offset is not negative");
  }
  return "";
}

}  // namespace

std::optional<PositionTarget> ParseTarget(std::string_view text) {
  using Kind = PositionTarget::Kind;
  if (text == "start") return PositionTarget{Kind::Start, 0};
  if (text == "end") return PositionTarget{Kind::End, 0};
  const auto after = [&](std::string_view prefix) -> std::optional<int64_t> {
    if (!text.starts_with(prefix)) return std::nullopt;
    return integer(text.substr(prefix.size()));
  };
  if (const std::optional<int64_t> n = after("record:")) {
    if (*n < 1) return std::nullopt;
    return PositionTarget{Kind::Record, *n};
  }
  if (const std::optional<int64_t> offset = after("offset:")) return PositionTarget{Kind::Offset, *offset};
  if (text.starts_with('+') || text.starts_with('-')) {
    const std::optional<int64_t> k = integer(text.substr(1));
    if (!k || *k < 1) return std::nullopt;
    return PositionTarget{Kind::Shift, text[0] == '+' ? *k : -*k};
  }
  return std::nullopt;
}

ParsedOptions ParseOptions(std::span<const std::string> args, cli::Sink& diagnostics) {
  ParsedOptions result;
  Options& o = result.options;
  Given g;
  cli::FlagSet flags("kvd-pos");
  flags.SetPreamble(std::string(synopsis));
  flags.AddString("pos", &o.pos, "", "Position file (default: the queue file's .pos sibling)");
  flags.AddString("set", &g.set, "", "Plan a move of the position to WHERE");
  flags.AddString("events", &g.events, "", "processed_events for the new position (default: the records before it)");
  flags.AddBool("write", &o.write, false, "Carry the plan out; without it nothing is written");
  flags.AddBool("json", &o.json, false, "Print the position and the plan as one JSON object");
  flags.AddBool("force", &o.force, false, "Write even when a consumer may be running");
  flags.AddString("idle", &g.idle, "",
                  "Refuse a position file changed less than this long ago (default 10s; 0: never)");
  flags.AddBool("unchecked", &o.unchecked, false, "With -set offset:O, take O as it stands: for undo lines alone");

  const cli::ParseResult parsed = flags.Parse(args, diagnostics);
  result.outcome = parsed.outcome;
  if (parsed.outcome != cli::ParseOutcome::Ok) return result;
  const size_t paths = args.size() - parsed.rest;
  if (paths == 0) return usageError(flags, "missing QUEUEFILE: name the queue file", diagnostics);
  if (paths > 1) {
    return usageError(flags, StrCat("one QUEUEFILE only; unexpected ", cli::Quote(args[parsed.rest + 1])), diagnostics);
  }
  o.file = args[parsed.rest];
  if (const std::string problem = settle(g, &o); !problem.empty()) return usageError(flags, problem, diagnostics);
  return result;
}

}  // namespace kvd::pos
