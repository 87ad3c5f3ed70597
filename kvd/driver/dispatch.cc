/*
 * Turns kvd's arguments into a Decision without running anything, and separately works out where a
 * program stands. One static table feeds the listing, the name lookup and the spelling
 * suggestions, so a new row reaches all three. Decide answers general help, version and misuse
 * with text and a status, and passes subcommand names to run, which fills in the program name that
 * FindProgram can then look for.
 */
#include "kvd/driver/dispatch.h"

#include <algorithm>
#include <array>

#include "kvd/base/str_cat.h"
#include "kvd/cli/flags.h"
#include "kvd/cli/quote.h"
#include "kvd/cli/status.h"

namespace kvd::driver {
namespace {

constexpr std::array subcommands{
    Subcommand{"check", "verify queue files and directories, audit positions, salvage, write metrics"},
    Subcommand{"dump", "list one queue file exactly, header and every record"},
    Subcommand{"pos", "show a consumer's position and move it safely to a record boundary"},
    Subcommand{"tail", "print a queue's last records and follow it as it is written"},
};

std::string usage() {
  std::string text =
      "Usage of kvd:\n"
      "  kvd SUBCOMMAND [ARGS...]\n"
      "  kvd help [SUBCOMMAND]\n"
      "  kvd --version\n"
      "Runs kvd-SUBCOMMAND with ARGS, found beside kvd or else on PATH; kvd help SUBCOMMAND\n"
      "shows its usage.\n"
      "Subcommands:\n";
  // Padding to 8 columns lines the summaries up: check gets 3 spaces, pos gets 5. The subtraction
  // is unsigned, so a name must not exceed 8 bytes.
  for (const Subcommand& s : subcommands)
    text += StrCat("  ", s.name, std::string(8 - s.name.size(), ' '), s.summary, "\n");
  return text;
}

const Subcommand* find(std::string_view name) {
  for (const Subcommand& s : subcommands) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// A plain name is shown in quotes as typed; one with odd bytes in the quoting every message
// uses.
std::string shown(std::string_view typed) {
  const std::string quoted = cli::QuoteIfNeeded(typed);
  return quoted == typed ? StrCat("'", typed, "'") : quoted;
}

// The subcommand a mistyped name most likely meant: within a slip or two, and nearer than
// it is long, so that a short word is not matched with everything.
std::string_view closest(std::string_view typed) {
  std::string_view best;
  // Starting at 3 admits at most two edits: tal is one edit from tail and is offered it. On a tie
  // the strict comparison keeps the earlier row.
  size_t bestDistance = 3;
  for (const Subcommand& s : subcommands) {
    const size_t d = cli::EditDistance(typed, s.name);
    if (d < bestDistance && d < std::max(typed.size(), s.name.size())) {
      best = s.name;
      bestDistance = d;
    }
  }
  return best;
}

Decision unknown(std::string_view what, std::string_view typed, std::string_view suggestion) {
  Decision d;
  d.status = cli::statusUsage;
  d.err = suggestion.empty() ? StrCat("kvd: unknown ", what, " ", shown(typed), "; kvd help lists the commands\n")
                             : StrCat("kvd: unknown ", what, " ", shown(typed), "; did you mean ", suggestion, "?\n");
  return d;
}

// The name must be in the table before it gets the kvd- prefix, so arbitrary text never becomes a
// program name. The arguments are copied because Decide may pass a temporary.
Decision run(std::string_view name, std::span<const std::string> args) {
  if (find(name) == nullptr) return unknown("command", name, closest(name));
  return {StrCat("kvd-", name), std::vector<std::string>(args.begin(), args.end()), "", "", 0};
}

}  // namespace

std::span<const Subcommand> Subcommands() { return subcommands; }

Decision Decide(std::span<const std::string> args) {
  Decision d;
  if (args.empty()) {
    // No subcommand is a usage error, which a script that lost its argument should see; the
    // listing says what could have been meant.
    d.err = usage();
    d.status = cli::statusUsage;
    return d;
  }
  const std::string_view first = args[0];
  if (first == "help" || first == "-h" || first == "-help" || first == "--help") {
    // kvd help tail becomes kvd-tail --help, so the subcommand itself supplies the usage, and a
    // further word is refused. After -h further words are ignored.
    if (first == "help" && args.size() > 1) {
      if (args.size() > 2) return unknown("argument", args[2], "");
      return run(args[1], std::vector<std::string>{"--help"});
    }
    d.out = usage();
    return d;
  }
  if (first == "--version" || first == "-version") {
    d.out = StrCat("kvd (kvd) ", cli::Version(), "\n");
    return d;
  }
  if (first.starts_with('-')) {
    // One or two dashes are stripped first, so -v, --v, -V and --V all draw the suggestion
    // --version.
    const std::string_view name = first.substr(first.starts_with("--") ? 2 : 1);
    return unknown("option", first, name == "v" || name == "V" ? "--version" : "");
  }
  return run(first, args.subspan(1));
}

std::string FindProgram(std::string_view program, std::string_view selfDir, std::string_view path,
                        const std::function<bool(const std::string&)>& isExecutable) {
  const auto in = [&](std::string_view dir) { return StrCat(dir.empty() ? "." : dir, "/", program); };
  if (!selfDir.empty() && isExecutable(in(selfDir))) return in(selfDir);
  size_t start = 0;
  // The <= gives an empty last entry its turn: for "/bin:" the second pass starts at 5, the size,
  // and tries the working directory. An empty path likewise counts as one empty entry.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    if (const std::string candidate = in(path.substr(start, end - start)); isExecutable(candidate)) return candidate;
    start = end + 1;
  }
  return "";
}

std::string NotFoundMessage(std::string_view program, std::string_view selfDir) {
  return StrCat("kvd: ", program, " is neither in ", cli::QuoteIfNeeded(selfDir), " nor on PATH\n");
}

}  // namespace kvd::driver
