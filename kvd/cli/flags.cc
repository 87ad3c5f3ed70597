#include "kvd/cli/flags.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <utility>

#include "kvd/base/str_cat.h"
#include "kvd/cli/duration.h"
#include "kvd/cli/quote.h"

namespace kvd::cli {
namespace {

// Continuation lines of a usage entry start with this, so help text lines up.
constexpr std::string_view usageIndent = "\n    \t";

char toLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The value of `c` as a digit in any base up to 16, or 16 when it is no digit.
unsigned digitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  const char lower = toLower(c);
  if (lower >= 'a' && lower <= 'f') return static_cast<unsigned>(lower - 'a' + 10);
  return 16;
}

std::optional<bool> parseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" || text == "False") {
    return false;
  }
  return std::nullopt;
}

// Longer names are no slip of the fingers.
constexpr size_t maxSuggestedLength = 64;

// How many edits still read as a slip of the fingers rather than another word.
size_t slipsAllowed(std::string_view typed) { return typed.size() < 4 ? 1 : 2; }

std::vector<std::string_view> wordsOf(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isalnum(static_cast<unsigned char>(text[i])) == 0) ++i;
    const size_t begin = i;
    while (i < text.size() && std::isalnum(static_cast<unsigned char>(text[i])) != 0) ++i;
    if (i > begin) words.push_back(text.substr(begin, i - begin));
  }
  return words;
}

std::string rangeText(IntRange range) {
  if (range.max == std::numeric_limits<int64_t>::max()) return StrCat("a whole number, ", range.min, " or more");
  return StrCat("a whole number from ", range.min, " to ", range.max);
}

}  // namespace

// Edits that turn one name into the other, a swap of neighbours counting as one: how far a
// mistyped option is from each that exists.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = toLower(a[i - 1]) == toLower(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && toLower(a[i - 1]) == toLower(b[j - 2]) && toLower(a[i - 2]) == toLower(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

std::string_view Version() { return KVD_VERSION; }

const Error errSyntax = Error::New(ErrorCategory::Usage, "parse error");
const Error errRange = Error::New(ErrorCategory::Usage, "value out of range");

Result<int64_t> ParseFlagInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }

  unsigned base = 10;
  bool afterPrefix = false;
  if (text.size() >= 2 && text[0] == '0') {
    afterPrefix = true;
    switch (toLower(text[1])) {
      case 'x':
        base = 16;
        text.remove_prefix(2);
        break;
      case 'o':
        base = 8;
        text.remove_prefix(2);
        break;
      case 'b':
        base = 2;
        text.remove_prefix(2);
        break;
      default:
        // A leading zero makes the number octal; the zero itself acts as the prefix,
        // which is what lets "0_7" through.
        base = 8;
        text.remove_prefix(1);
        break;
    }
  }

  // An underscore needs a digit or a base prefix right before it and a digit right
  // after it; `separator_ok` tracks the first half, the check after the loop and the
  // next iteration the second.
  bool separatorOk = afterPrefix;
  bool lastWasSeparator = false;
  bool anyDigit = false;
  bool overflow = false;
  uint64_t magnitude = 0;
  for (const char c : text) {
    if (c == '_') {
      if (!separatorOk) return errSyntax;
      separatorOk = false;
      lastWasSeparator = true;
      continue;
    }
    const unsigned digit = digitValue(c);
    if (digit >= base) return errSyntax;
    // Keep checking the syntax after an overflow: malformed text is a parse error
    // whatever its size.
    if (!overflow) {
      if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / base) {
        overflow = true;
      } else {
        magnitude = magnitude * base + digit;
      }
    }
    separatorOk = true;
    lastWasSeparator = false;
    anyDigit = true;
  }
  if (!anyDigit || lastWasSeparator) return errSyntax;

  constexpr uint64_t maxPositive = std::numeric_limits<int64_t>::max();
  const uint64_t limit = negative ? maxPositive + 1 : maxPositive;
  if (overflow || magnitude > limit) return errRange;
  // Two's-complement negation in unsigned arithmetic, so that -2^63 needs no special
  // case; the conversion back to signed is exact for every value allowed above.
  return static_cast<int64_t>(negative ? ~magnitude + 1 : magnitude);
}

Result<int64_t> ParseNumber(std::string_view text) {
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) return ParseFlagInt(text);
  std::string_view digits = text;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  // The first group has one to three digits and no leading zero, as the reports print it;
  // every later group has exactly three.
  const size_t first = digits.find(',');
  if (first == 0 || first > 3 || (digits[0] == '0')) return errSyntax;
  std::string plain(text.substr(0, text.size() - digits.size()));
  size_t groupStart = 0;
  for (size_t i = 0; i <= digits.size(); ++i) {
    if (i == digits.size() || digits[i] == ',') {
      const size_t length = i - groupStart;
      if (groupStart > 0 && length != 3) return errSyntax;
      groupStart = i + 1;
      continue;
    }
    if (digits[i] < '0' || digits[i] > '9') return errSyntax;
    plain.push_back(digits[i]);
  }
  return ParseFlagInt(plain);
}

Result<int64_t> ParseSize(std::string_view text) {
  const struct {
    std::string_view unit;
    int shift;
  } units[] = {{"KiB", 10}, {"MiB", 20}, {"GiB", 30}, {"TiB", 40}, {"K", 10}, {"M", 20}, {"G", 30}, {"T", 40}};
  int shift = 0;
  for (const auto& u : units) {
    if (text.size() > u.unit.size() && text.ends_with(u.unit)) {
      shift = u.shift;
      text.remove_suffix(u.unit.size());
      break;
    }
  }
  const Result<int64_t> n = ParseNumber(text);
  if (!n.Ok()) return n;
  if (n.Value() < 0) return errSyntax;
  if (n.Value() > (std::numeric_limits<int64_t>::max() >> shift)) return errRange;
  return n.Value() << shift;
}

FlagSet::FlagSet(std::string name, Style style) : name_(std::move(name)), style_(style) {}

void FlagSet::add(Flag flag) { flags_.push_back(std::move(flag)); }

void FlagSet::AddString(std::string name, std::string* value, std::string defaultValue, std::string help) {
  std::string defaultText = defaultValue.empty() ? std::string() : Quote(defaultValue);
  *value = std::move(defaultValue);
  Flag flag;
  flag.name = std::move(name);
  flag.help = std::move(help);
  flag.word = "string";
  flag.set = [value](std::string_view text) {
    *value = std::string(text);
    return true;
  };
  flag.defaultText = std::move(defaultText);
  add(std::move(flag));
}

void FlagSet::AddInt64(std::string name, int64_t* value, int64_t defaultValue, std::string help) {
  *value = defaultValue;
  addNumber(
      std::move(name), [value](int64_t v) { *value = v; }, IntRange{},
      defaultValue == 0 ? std::string() : StrCat(defaultValue), std::move(help));
}

void FlagSet::addNumber(std::string name, std::function<void(int64_t)> store, IntRange range, std::string defaultText,
                        std::string help, ValueKind kind) {
  Flag flag;
  flag.name = std::move(name);
  flag.help = std::move(help);
  flag.kind = kind;
  flag.word = "int";
  flag.expected = rangeText(range);
  // kvd-dump's -limit keeps the plain flag syntax; the others take a pasted number too.
  const bool grouped = style_ == Style::GNU;
  flag.set = [store = std::move(store), range, grouped](std::string_view text) {
    const Result<int64_t> parsed = grouped ? ParseNumber(text) : ParseFlagInt(text);
    if (!parsed.Ok() || parsed.Value() < range.min || parsed.Value() > range.max) return false;
    store(parsed.Value());
    return true;
  };
  flag.defaultText = std::move(defaultText);
  add(std::move(flag));
}

void FlagSet::AddBool(std::string name, bool* value, bool defaultValue, std::string help) {
  *value = defaultValue;
  Flag flag;
  flag.name = std::move(name);
  flag.help = std::move(help);
  flag.arity = OptionEntry::Arity::None;
  flag.kind = ValueKind::None;
  flag.expected = "true or false";
  flag.set = [value](std::string_view text) {
    const std::optional<bool> parsed = parseBool(text);
    if (parsed) *value = *parsed;
    return parsed.has_value();
  };
  flag.defaultText = defaultValue ? std::string("true") : std::string();
  add(std::move(flag));
}

void FlagSet::AddOptionalString(std::string name, std::optional<std::string>* value, bool (*isValue)(std::string_view),
                                std::string help, ValueKind kind) {
  value->reset();
  Flag flag;
  flag.name = std::move(name);
  flag.help = std::move(help);
  flag.arity = OptionEntry::Arity::Optional;
  flag.kind = kind;
  flag.word = "[string]";
  flag.set = [value](std::string_view text) {
    *value = std::string(text);
    return true;
  };
  flag.isValue = isValue;
  add(std::move(flag));
}

void FlagSet::AddPath(std::string name, std::string* value, ValueKind kind, std::string help) {
  Flag flag;
  flag.name = std::move(name);
  flag.help = std::move(help);
  flag.kind = kind;
  flag.word = kind == ValueKind::Directory ? "dir" : "file";
  flag.set = [value](std::string_view text) {
    *value = std::string(text);
    return true;
  };
  add(std::move(flag));
}

void FlagSet::AddList(std::string name, std::vector<std::string>* values, ValueKind kind, std::string help) {
  Flag flag;
  flag.name = std::move(name);
  flag.help = std::move(help);
  flag.kind = kind;
  flag.word = "string";
  flag.set = [values](std::string_view text) {
    values->emplace_back(text);
    return true;
  };
  add(std::move(flag));
}

void FlagSet::AddSize(std::string name, int64_t* value, std::string help) {
  Flag flag;
  flag.name = std::move(name);
  flag.help = std::move(help);
  flag.kind = ValueKind::Size;
  flag.word = "size";
  flag.expected = "a number of bytes such as 4096, 64K or 1MiB";
  flag.set = [value](std::string_view text) {
    const Result<int64_t> parsed = ParseSize(text);
    if (parsed.Ok()) *value = parsed.Value();
    return parsed.Ok();
  };
  flag.defaultText = *value == 0 ? std::string() : StrCat(*value);
  add(std::move(flag));
}

// What the two kinds of duration option share: the words of their help and errors.
FlagSet::Flag FlagSet::durationFlag(std::string name, bool zeroAllowed, std::string help) {
  Flag flag;
  flag.name = std::move(name);
  flag.help = std::move(help);
  flag.kind = ValueKind::Duration;
  flag.word = "duration";
  flag.expected = zeroAllowed ? "a duration such as 10s or 500ms, or 0" : "a duration such as 500ms or 2s";
  return flag;
}

void FlagSet::AddDuration(std::string name, std::chrono::nanoseconds* value, bool zeroAllowed, std::string help) {
  Flag flag = durationFlag(std::move(name), zeroAllowed, std::move(help));
  flag.set = [value, zeroAllowed](std::string_view text) {
    const std::optional<std::chrono::nanoseconds> parsed = ParseDuration(text, zeroAllowed);
    if (parsed) *value = *parsed;
    return parsed.has_value();
  };
  flag.defaultText = value->count() == 0 ? std::string() : DurationText(*value);
  add(std::move(flag));
}

void FlagSet::AddDuration(std::string name, std::optional<std::chrono::nanoseconds>* value, bool zeroAllowed,
                          std::string help) {
  value->reset();
  Flag flag = durationFlag(std::move(name), zeroAllowed, std::move(help));
  flag.set = [value, zeroAllowed](std::string_view text) {
    *value = ParseDuration(text, zeroAllowed);
    return value->has_value();
  };
  add(std::move(flag));
}

void FlagSet::SetOperands(std::vector<std::string>* operands, ValueKind kind) {
  operands_ = operands;
  operandKind_ = kind;
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (Flag& flag : flags_) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

bool FlagSet::Given(std::string_view name) const {
  for (const Flag& flag : flags_) {
    if (flag.name == name) return flag.given;
  }
  return false;
}

void FlagSet::UsageError(std::string_view message, Sink& diagnostics) const {
  if (style_ == Style::Single) {
    (void)diagnostics.Write(StrCat(message, "\n", Usage()));
    return;
  }
  (void)diagnostics.Write(StrCat(message, " (", name_, " -h for help)\n"));
}

// Whether an operand stands in `args` from `from` on, the values of the options there
// passed over: what lets an option with an optional value leave the last operand alone
// wherever the options stand.
bool FlagSet::operandFollows(std::span<const std::string> args, size_t from) const {
  for (size_t i = from; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") return i + 1 < args.size();
    if (arg.size() < 2 || arg[0] != '-' || style_ == Style::Single) return true;
    std::string_view name = arg.substr(arg.starts_with("--") ? 2 : 1);
    if (name.find('=') != std::string_view::npos) continue;
    for (const Flag& flag : flags_) {
      if (flag.name == name && flag.arity == OptionEntry::Arity::Required) ++i;
    }
  }
  return false;
}

bool FlagSet::takesNextValue(const Flag& flag, std::span<const std::string> args, size_t next) const {
  if (next >= args.size() || args[next].starts_with('-')) return false;
  if (flag.isValue != nullptr && !flag.isValue(args[next])) return false;
  return operandFollows(args, next + 1);
}

// The option a mistyped name most likely meant: the closest name within a slip or two, or
// else the option whose help text has the word typed, as "--follow" finds -f, "Follow: ...".
std::string FlagSet::suggestion(std::string_view typed) const {
  // No option is this long: the time and memory of the comparison stay small whatever the
  // argument.
  if (typed.size() > maxSuggestedLength) return "";
  const Flag* best = nullptr;
  size_t bestDistance = slipsAllowed(typed) + 1;
  for (const Flag& flag : flags_) {
    const size_t d = EditDistance(typed, flag.name);
    // A name of one or two letters is within two edits of any short word: only a longer
    // name, or a slip on a short one's only letters, counts.
    if (d < bestDistance && d < std::max(flag.name.size(), typed.size())) {
      best = &flag;
      bestDistance = d;
    }
  }
  // One slip on a name beats anything; two slips lose to a word of an option's help typed
  // with at most one ("--follw" means -f, "Follow: ...", more likely than -poll).
  if (best != nullptr && bestDistance <= 1) return best->name;
  const Flag* byWord = nullptr;
  if (typed.size() >= 3) {
    size_t bestWord = std::numeric_limits<size_t>::max();
    for (const Flag& flag : flags_) {
      const std::vector<std::string_view> words = wordsOf(flag.help);
      for (size_t w = 0; w < words.size() && w < bestWord; ++w) {
        if (EditDistance(typed, words[w]) <= (typed.size() < 5 ? 0 : 1)) {
          byWord = &flag;
          bestWord = w;
        }
      }
    }
  }
  if (byWord != nullptr) return byWord->name;
  return best != nullptr ? best->name : "";
}

ParseResult FlagSet::Parse(std::span<const std::string> args, Sink& out, Sink& diagnostics) {
  const bool gnu = style_ == Style::GNU;
  for (Flag& flag : flags_) flag.given = false;
  const auto fail = [&](std::string_view message, size_t at) {
    UsageError(message, diagnostics);
    return ParseResult{ParseOutcome::Error, at};
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      if (!gnu) return {ParseOutcome::Ok, i};
      if (operands_ != nullptr) operands_->emplace_back(arg);
      ++i;
      continue;
    }
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {
        if (!gnu) return {ParseOutcome::Ok, i + 1};
        if (operands_ != nullptr)
          operands_->insert(operands_->end(), args.begin() + static_cast<std::ptrdiff_t>(i + 1), args.end());
        return {ParseOutcome::Ok, args.size()};
      }
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      if (gnu) return fail(StrCat("unknown option ", QuoteIfNeeded(arg)), i);
      return fail(StrCat("bad flag syntax: ", arg), i);
    }
    ++i;

    bool hasValue = false;
    std::string_view value;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    Flag* flag = find(name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") {
        (void)(gnu ? out : diagnostics).Write(Usage());
        return {ParseOutcome::Help, i};
      }
      if (gnu && name == "version") {
        (void)out.Write(StrCat(name_, " (kvd) ", Version(), "\n"));
        return {ParseOutcome::Version, i};
      }
      if (!gnu) return fail(StrCat("flag provided but not defined: -", name), i);
      const std::string typed = QuoteIfNeeded(arg.substr(0, dashes + name.size()));
      const std::string closest = suggestion(name);
      if (closest.empty()) return fail(StrCat("unknown option ", typed), i);
      return fail(StrCat("unknown option ", typed, "; did you mean -", closest, "?"), i);
    }
    flag->given = true;

    switch (flag->arity) {
      case OptionEntry::Arity::None:
        if (!hasValue) value = "true";
        break;
      case OptionEntry::Arity::Optional:
        if (!hasValue && takesNextValue(*flag, args, i)) {
          hasValue = true;
          value = args[i++];
        }
        break;
      case OptionEntry::Arity::Required:
        // The next argument is the value, whatever it looks like.
        if (!hasValue) {
          if (i == args.size()) {
            if (gnu) return fail(StrCat("option -", name, " needs a value"), i);
            return fail(StrCat("flag needs an argument: -", name), i);
          }
          value = args[i++];
        }
        break;
    }
    if (flag->set(value)) continue;
    if (gnu) return fail(StrCat("invalid value ", Quote(value), " for -", name, ": ", flag->expected), i);
    if (flag->arity == OptionEntry::Arity::None) {
      return fail(StrCat("invalid boolean value ", Quote(value), " for -", name, ": ", errSyntax.Message()), i);
    }
    return fail(StrCat("invalid value ", Quote(value), " for flag -", name, ": ", ParseFlagInt(value).Err().Message()),
                i);
  }
  return {ParseOutcome::Ok, i};
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  sorted.reserve(flags_.size());
  for (const Flag& flag : flags_) sorted.push_back(&flag);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string out = StrCat("Usage of ", name_, ":\n", preamble_);
  for (const Flag* flag : sorted) {
    std::string entry = StrCat("  -", flag->name);
    if (!flag->word.empty()) entry += StrCat(" ", flag->word);
    // A one-letter name without a value word is short enough to keep its help text
    // on the same line.
    entry += entry.size() <= 4 ? std::string_view("\t") : usageIndent;
    for (const char c : flag->help) {
      if (c == '\n') {
        entry += usageIndent;
      } else {
        entry.push_back(c);
      }
    }
    if (!flag->defaultText.empty()) {
      entry += StrCat(" (default ", flag->defaultText, ")");
    }
    entry.push_back('\n');
    out += entry;
  }
  return out;
}

OptionTable FlagSet::Table() const {
  OptionTable table{name_, {}, operandKind_};
  for (const Flag& flag : flags_) table.options.push_back({flag.name, flag.arity, flag.kind, flag.choices, flag.help});
  std::sort(table.options.begin(), table.options.end(),
            [](const OptionEntry& a, const OptionEntry& b) { return a.name < b.name; });
  return table;
}

}  // namespace kvd::cli
