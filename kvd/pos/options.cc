/*
 * Turns the command line of kvd-pos into an Options value in three steps: the FlagSet reads each
 * flag by itself, settle judges the flags and operands together, and only then is the one operand
 * kept as the file. Both ParseOptions and OptionTable get their flags from declare, so completion
 * offers what parsing accepts. ParseTarget checks only the form of a WHERE, and the rules that
 * need a second flag wait for settle.
 */
#include "kvd/pos/options.h"

#include <vector>

#include "kvd/base/str_cat.h"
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

// Drops the error's text: callers learn only that there is no number.
std::optional<int64_t> integer(std::string_view text) {
  const Result<int64_t> value = cli::ParseNumber(text);
  if (!value.Ok()) return std::nullopt;
  return value.Value();
}

// Only registers the flags; the values land in *o and *operands when the caller runs Parse, so
// both must still be alive then.
void declare(cli::FlagSet* flags, Options* o, std::vector<std::string>* operands) {
  flags->SetPreamble(std::string(synopsis));
  flags->AddPath("pos", &o->pos, cli::ValueKind::PositionFile,
                 "Position file (default: the queue file's .pos sibling)");
  flags->AddValue<std::optional<PositionTarget>>(
      "set", &o->target,
      [](std::string_view text) -> std::optional<std::optional<PositionTarget>> {
        // The field is itself an optional, so the outer optional says whether the text is valid
        // and the inner one is the value stored. Without the test below, a bad WHERE would come
        // back as a valid empty target, as if -set had not been given.
        std::optional<PositionTarget> target = ParseTarget(text);
        if (!target) return std::nullopt;
        return target;
      },
      "start, end, record:N, offset:O, +K or -K (N and K from 1)", "WHERE", "Plan a move of the position to WHERE");
  // The upper bound is that of the uint32_t field. A given 0 differs from no -events at all, which
  // leaves the field empty.
  flags->AddNumber("events", &o->events, {0, UINT32_MAX},
                   "processed_events for the new position (default: the records before it)");
  flags->AddBool("write", &o->write, false, "Carry the plan out; without it nothing is written");
  flags->AddBool("json", &o->json, false, "Print the position and the plan as one JSON object");
  flags->AddBool("force", &o->force, false, "Write even when a consumer may be running");
  flags->AddDuration("idle", &o->idle, true, "Refuse a position file changed less than this long ago (0: never)");
  flags->AddBool("unchecked", &o->unchecked, false, "With -set offset:O, take O as it stands: for undo lines alone");
  // A queue file or a QUEUE; directories are offered on the way to either.
  flags->SetOperands(operands, cli::ValueKind::Queue);
}

// The options read together; an empty text when they agree, else why not.
std::string settle(const Options& o, const std::vector<std::string>& operands) {
  if (operands.empty()) return "missing QUEUEFILE: name the queue file";
  if (operands.size() > 1) return StrCat("one QUEUEFILE only; unexpected ", cli::Quote(operands[1]));
  // Must come before the next check: past this one, a true o.unchecked means there is a target, so
  // o.target can be dereferenced there untested.
  if (!o.target && (o.events || o.unchecked || o.write || o.force)) {
    return "-events, -unchecked, -write and -force go with -set: give -set WHERE";
  }
  // Meant for the undo line alone, which names both.
  if (o.unchecked && (o.target->kind != PositionTarget::Kind::Offset || !o.events)) {
    return "-unchecked restores a position exactly: it needs -set offset:O and -events";
  }
  // ParseTarget cannot see -unchecked and lets a negative offset through, so it is judged here:
  // offset:-5 is refused alone, but passes with -unchecked and -events.
  if (o.target && o.target->kind == PositionTarget::Kind::Offset && o.target->value < 0 && !o.unchecked) {
    return StrCat("invalid value ", cli::Quote(StrCat("offset:", o.target->value)),
                  " for -set: an offset is not negative");
  }
  return "";
}

}  // namespace

std::optional<PositionTarget> ParseTarget(std::string_view text) {
  using Kind = PositionTarget::Kind;
  if (text == "start") return PositionTarget{Kind::Start, 0};
  if (text == "end") return PositionTarget{Kind::End, 0};
  // Gives nullopt for another prefix and for a bad number behind the right one alike. The latter
  // then falls through the remaining forms, none of which match, to the final nullopt.
  const auto after = [&](std::string_view prefix) -> std::optional<int64_t> {
    if (!text.starts_with(prefix)) return std::nullopt;
    return integer(text.substr(prefix.size()));
  };
  if (const std::optional<int64_t> n = after("record:")) {
    if (*n < 1) return std::nullopt;
    return PositionTarget{Kind::Record, *n};
  }
  if (const std::optional<int64_t> offset = after("offset:")) return PositionTarget{Kind::Offset, *offset};
  // The sign is cut off before parsing and put back afterwards, so -3 becomes a Shift of -3. K
  // below 1 is refused, which covers +0 and also +-3.
  if (text.starts_with('+') || text.starts_with('-')) {
    const std::optional<int64_t> k = integer(text.substr(1));
    if (!k || *k < 1) return std::nullopt;
    return PositionTarget{Kind::Shift, text[0] == '+' ? *k : -*k};
  }
  return std::nullopt;
}

ParsedOptions ParseOptions(std::span<const std::string> args, cli::Sink& out, cli::Sink& diagnostics) {
  ParsedOptions result;
  std::vector<std::string> operands;
  cli::FlagSet flags("kvd-pos", cli::FlagSet::Style::GNU);
  declare(&flags, &result.options, &operands);
  result.outcome = flags.Parse(args, out, diagnostics).outcome;
  // Help, version and parse errors leave before settle, so asking for help without a QUEUEFILE is
  // not reported as a missing operand.
  if (result.outcome != cli::ParseOutcome::Ok) return result;
  if (const std::string problem = settle(result.options, operands); !problem.empty()) {
    flags.UsageError(problem, diagnostics);
    // Returns default options with the error, not the ones that disagreed.
    return {cli::ParseOutcome::Error, {}};
  }
  // settle let exactly one operand through, so front() exists.
  result.options.file = operands.front();
  return result;
}

// The locals only give declare something to point at; nothing is parsed into them.
cli::OptionTable OptionTable() {
  Options o;
  std::vector<std::string> operands;
  cli::FlagSet flags("kvd-pos", cli::FlagSet::Style::GNU);
  declare(&flags, &o, &operands);
  return flags.Table();
}

}  // namespace kvd::pos
