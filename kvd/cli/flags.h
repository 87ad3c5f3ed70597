// A small command-line flag set in the single-dash style: options are registered with
// a default and a help text, parsed from an argument list, and described in a generated
// usage text. It is written by hand because its exact behaviour (the stop rules, the
// boolean forms, the integer syntax and every message) is visible to users, and no
// library follows those rules exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kvd/base/error.h"
#include "kvd/base/result.h"
#include "kvd/cli/sink.h"

namespace kvd::cli {

// How parsing an argument list ended.
enum class ParseOutcome {
  Ok,
  Help,
  Error
};

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::Ok;
  // Index of the first argument left over once parsing stopped: the first non-option
  // argument, or the one after "--". Meaningful only for ParseOutcome::Ok.
  size_t rest = 0;
};

class FlagSet {
 public:
  // `name` is what the usage text's first line shows.
  explicit FlagSet(std::string name);

  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Register an option. `*value` is set to `default_value` now and receives every
  // value the option is given while parsing; it must outlive the flag set's use.
  // Names must be unique, non-empty and must not begin with "-" or contain "=".
  void AddString(std::string name, std::string* value, std::string defaultValue, std::string help);
  void AddInt64(std::string name, int64_t* value, int64_t defaultValue, std::string help);
  void AddBool(std::string name, bool* value, bool defaultValue, std::string help);
  // A string option that also means something alone, its value left out: the argument
  // after it is taken as its value only when another argument follows that one, it does
  // not begin with "-", and `isValue` (when given) takes it; so the operand that ends the
  // arguments stays an operand. `*value` is none while the option is not given and "" when
  // it is given without a value (or as "-name=").
  void AddOptionalString(std::string name, std::optional<std::string>* value, bool (*isValue)(std::string_view),
                         std::string help);

  // Parses `args` (without the program name). "-h" and "-help" write the usage text
  // alone and give ParseOutcome::Help; an error writes its message line and then the
  // usage text to `diagnostics` and gives ParseOutcome::Error. The first error ends
  // parsing.
  ParseResult Parse(std::span<const std::string> args, Sink& diagnostics);

  // "Usage of <name>:", the preamble, and one entry per option, sorted by name.
  std::string Usage() const;
  // Text for the usage between its first line and the options, such as what arguments
  // follow them; each line ends in a newline.
  void SetPreamble(std::string text) { preamble_ = std::move(text); }

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::variant<std::string*, int64_t*, bool*, std::optional<std::string>*> value;
    std::string defaultText;  // For the usage text; empty for a zero default.
    // For an optional value: whether the next argument is one.
    bool (*isValue)(std::string_view) = nullptr;
  };

  Flag* find(std::string_view name);
  void fail(std::string_view message, Sink& diagnostics) const;

  std::string name_;
  std::string preamble_;
  std::vector<Flag> flags_;  // In registration order.
};

// The two ways an integer value can be refused: malformed text ("parse error") and a
// value outside the signed 64-bit range ("value out of range").
extern const Error errSyntax;
extern const Error errRange;

// Reads a signed 64-bit integer in the flag syntax: an optional sign, then a
// hexadecimal ("0x"), octal ("0o" or a leading "0"), binary ("0b") or decimal number,
// with single underscores allowed between digits and after a base prefix. Fails with
// errSyntax or errRange.
Result<int64_t> ParseFlagInt(std::string_view text);

}  // namespace kvd::cli
