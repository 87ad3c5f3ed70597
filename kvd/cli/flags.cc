#include "kvd/cli/flags.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "kvd/base/str_cat.h"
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

}  // namespace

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

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::AddString(std::string name, std::string* value, std::string defaultValue, std::string help) {
  std::string defaultText = defaultValue.empty() ? std::string() : Quote(defaultValue);
  *value = std::move(defaultValue);
  flags_.push_back({std::move(name), std::move(help), value, std::move(defaultText)});
}

void FlagSet::AddInt64(std::string name, int64_t* value, int64_t defaultValue, std::string help) {
  *value = defaultValue;
  flags_.push_back({std::move(name), std::move(help), value, defaultValue == 0 ? std::string() : StrCat(defaultValue)});
}

void FlagSet::AddBool(std::string name, bool* value, bool defaultValue, std::string help) {
  *value = defaultValue;
  flags_.push_back({std::move(name), std::move(help), value, defaultValue ? std::string("true") : std::string()});
}

void FlagSet::AddOptionalString(std::string name, std::optional<std::string>* value, bool (*isValue)(std::string_view),
                                std::string help) {
  value->reset();
  flags_.push_back({std::move(name), std::move(help), value, std::string(), isValue});
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (Flag& flag : flags_) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

void FlagSet::fail(std::string_view message, Sink& diagnostics) const {
  (void)diagnostics.Write(StrCat(message, "\n"));
  (void)diagnostics.Write(Usage());
}

ParseResult FlagSet::Parse(std::span<const std::string> args, Sink& diagnostics) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') return {ParseOutcome::Ok, i};
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) return {ParseOutcome::Ok, i + 1};
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      fail(StrCat("bad flag syntax: ", arg), diagnostics);
      return {ParseOutcome::Error, i};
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
        (void)diagnostics.Write(Usage());
        return {ParseOutcome::Help, i};
      }
      fail(StrCat("flag provided but not defined: -", name), diagnostics);
      return {ParseOutcome::Error, i};
    }

    if (bool* const* target = std::get_if<bool*>(&flag->value)) {
      const std::optional<bool> parsed = hasValue ? parseBool(value) : true;
      if (!parsed) {
        fail(StrCat("invalid boolean value ", Quote(value), " for -", name, ": ", errSyntax.Message()), diagnostics);
        return {ParseOutcome::Error, i};
      }
      **target = *parsed;
      continue;
    }

    if (std::optional<std::string>* const* target = std::get_if<std::optional<std::string>*>(&flag->value)) {
      if (!hasValue && i + 1 < args.size() && !args[i].starts_with('-') &&
          (flag->isValue == nullptr || flag->isValue(args[i]))) {
        hasValue = true;
        value = args[i++];
      }
      **target = std::string(hasValue ? value : std::string_view());
      continue;
    }

    // Any other option takes the next argument as its value, whatever it looks like.
    if (!hasValue) {
      if (i == args.size()) {
        fail(StrCat("flag needs an argument: -", name), diagnostics);
        return {ParseOutcome::Error, i};
      }
      value = args[i++];
    }
    if (std::string* const* target = std::get_if<std::string*>(&flag->value)) {
      **target = std::string(value);
      continue;
    }
    const Result<int64_t> parsed = ParseFlagInt(value);
    if (!parsed.Ok()) {
      fail(StrCat("invalid value ", Quote(value), " for flag -", name, ": ", parsed.Err().Message()), diagnostics);
      return {ParseOutcome::Error, i};
    }
    *std::get<int64_t*>(flag->value) = parsed.Value();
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
    if (std::holds_alternative<std::string*>(flag->value)) {
      entry += " string";
    } else if (std::holds_alternative<int64_t*>(flag->value)) {
      entry += " int";
    } else if (std::holds_alternative<std::optional<std::string>*>(flag->value)) {
      entry += " [string]";
    }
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

}  // namespace kvd::cli
