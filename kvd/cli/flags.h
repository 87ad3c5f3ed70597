// The command-line flag set: options registered with a type, a default and a help text,
// parsed from an argument list, described in a generated usage text and listed for
// completion. It is written by hand because its exact behaviour (the stop rules, the
// boolean forms, the integer syntax and every message) is visible to users, and no
// library follows those rules exactly.
//
// It parses in one of two styles. kvd-dump's (Style::Single) is fixed: options end at the
// first operand, and every error writes its message line and then the whole usage text.
// The other commands' (Style::GNU) follow the habits a shell user brings: options and
// operands in any order, "--" ends the options, --help on standard output and --version,
// and an error is one line that points at the closest option and at -h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvd/base/error.h"
#include "kvd/base/result.h"
#include "kvd/cli/sink.h"

namespace kvd::cli {

// How parsing an argument list ended. Help and Version have said all there is to say:
// the command ends with success.
enum class ParseOutcome {
  Ok,
  Help,
  Version,
  Error
};

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::Ok;
  // Index of the first argument left over once parsing stopped: the first non-option
  // argument, or the one after "--". Meaningful only for ParseOutcome::Ok in Style::Single;
  // Style::GNU hands its operands over through SetOperands.
  size_t rest = 0;
};

// What a value or an operand stands for, so that completion knows what to offer.
enum class ValueKind {
  None,
  Text,
  Number,
  Size,
  Duration,
  Choice,
  Process,
  QueueFile,
  PositionFile,
  // A queue file, a QUEUE written DIR/source.dest.method, or a directory of them.
  Queue,
  Directory,
  // Any file to write, or "-" for standard output.
  OutputFile,
};

// One option as completion sees it.
struct OptionEntry {
  std::string name;
  enum class Arity {
    None,
    Required,
    Optional
  };
  Arity arity = Arity::None;
  ValueKind kind = ValueKind::None;
  // The values an enumeration takes, in the order declared.
  std::vector<std::string> choices;
  std::string help;
};

struct OptionTable {
  std::string command;
  // Sorted by name, as the usage text lists them.
  std::vector<OptionEntry> options;
  ValueKind operands = ValueKind::None;
};

// The values an integer option allows, both ends included.
struct IntRange {
  int64_t min = std::numeric_limits<int64_t>::min();
  int64_t max = std::numeric_limits<int64_t>::max();
};
// Offsets, counts and record numbers.
inline constexpr IntRange nonNegative{0, std::numeric_limits<int64_t>::max()};

// Edits that turn one name into the other, a swap of neighbours counting as one and case
// ignored: how far a mistyped name is from each that exists.
size_t EditDistance(std::string_view a, std::string_view b);

// The version of every command, from the build.
std::string_view Version();

class FlagSet {
 public:
  enum class Style {
    Single,
    GNU
  };

  // `name` is what the usage text's first line and the one-line errors show.
  explicit FlagSet(std::string name, Style style = Style::Single);

  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Register an option. `*value` receives every value the option is given while parsing;
  // it must outlive the flag set's use. Names must be unique, non-empty and must not begin
  // with "-" or contain "=". The adders that take a default set `*value` to it now; the
  // others keep what `*value` holds, the default its options struct declares.
  void AddString(std::string name, std::string* value, std::string defaultValue, std::string help);
  void AddInt64(std::string name, int64_t* value, int64_t defaultValue, std::string help);
  void AddBool(std::string name, bool* value, bool defaultValue, std::string help);
  // A string option that also means something alone, its value left out: the argument
  // after it is taken as its value only when an operand follows that one, it does not
  // begin with "-", and `isValue` (when given) takes it; so the operand that ends the
  // arguments stays an operand. `*value` is none while the option is not given and "" when
  // it is given without a value (or as "-name=").
  void AddOptionalString(std::string name, std::optional<std::string>* value, bool (*isValue)(std::string_view),
                         std::string help, ValueKind kind = ValueKind::Text);

  // A path or other text, any value taken; `kind` says which for completion.
  void AddPath(std::string name, std::string* value, ValueKind kind, std::string help);
  // Every value the option is given, in order.
  void AddList(std::string name, std::vector<std::string>* values, ValueKind kind, std::string help);
  // An integer within `range`, in the flag syntax or with thousands grouped as the reports
  // print them (ParseNumber); `kind` says what it counts when that is more than a number.
  template <class Int>
  void AddNumber(std::string name, Int* value, IntRange range, std::string help, ValueKind kind = ValueKind::Number);
  template <class Int>
  void AddNumber(std::string name, std::optional<Int>* value, IntRange range, std::string help,
                 ValueKind kind = ValueKind::Number);
  // A number of bytes with an optional binary unit (ParseSize).
  void AddSize(std::string name, int64_t* value, std::string help);
  // A duration as ParseDuration reads it; with `zeroAllowed`, also zero.
  void AddDuration(std::string name, std::chrono::nanoseconds* value, bool zeroAllowed, std::string help);
  void AddDuration(std::string name, std::optional<std::chrono::nanoseconds>* value, bool zeroAllowed,
                   std::string help);
  // One of the named values.
  template <class E>
  void AddChoice(std::string name, E* value, std::vector<std::pair<std::string, E>> choices, std::string help);
  // A value of the command's own type: `parse` gives none for a text it refuses, and
  // `expected` says what it takes, for the one wording of a bad value; `word` names the
  // value in the usage text.
  template <class T>
  void AddValue(std::string name, T* value, std::function<std::optional<T>(std::string_view)> parse,
                std::string expected, std::string word, std::string help, ValueKind kind = ValueKind::Text);

  // Style::GNU: where the operands go, wherever they stand among the options.
  void SetOperands(std::vector<std::string>* operands, ValueKind kind);

  // Parses `args` (without the program name). "-h", "-help" and "--help" write the usage
  // text (Style::Single: to `diagnostics`; Style::GNU: to `out`) and give
  // ParseOutcome::Help; in Style::GNU "--version" writes the version line to `out`. The
  // first error ends parsing: its message is written to `diagnostics` (UsageError).
  ParseResult Parse(std::span<const std::string> args, Sink& out, Sink& diagnostics);
  ParseResult Parse(std::span<const std::string> args, Sink& diagnostics) {
    return Parse(args, diagnostics, diagnostics);
  }

  // Whether the last Parse gave the option, by any of its forms.
  bool Given(std::string_view name) const;

  // A usage error as this flag set writes it: Style::Single, the message line and the usage
  // text; Style::GNU, the message and a pointer to -h on one line.
  void UsageError(std::string_view message, Sink& diagnostics) const;

  // "Usage of <name>:", the preamble, and one entry per option, sorted by name.
  std::string Usage() const;
  // Text for the usage between its first line and the options, such as what arguments
  // follow them; each line ends in a newline.
  void SetPreamble(std::string text) { preamble_ = std::move(text); }

  OptionTable Table() const;

 private:
  struct Flag {
    std::string name;
    std::string help;
    OptionEntry::Arity arity = OptionEntry::Arity::Required;
    ValueKind kind = ValueKind::Text;
    // The usage text's word for the value: "string", "int"; empty for none.
    std::string word;
    // Takes a value's text; false when it refuses it.
    std::function<bool(std::string_view)> set;
    // What a refused value should have been, after "invalid value %q for -name: ".
    std::string expected;
    std::string defaultText;  // For the usage text; empty for a zero default.
    // For an optional value: whether the next argument is one.
    bool (*isValue)(std::string_view) = nullptr;
    std::vector<std::string> choices;
    bool given = false;
  };

  void add(Flag flag);
  static Flag durationFlag(std::string name, bool zeroAllowed, std::string help);
  Flag* find(std::string_view name);
  bool takesNextValue(const Flag& flag, std::span<const std::string> args, size_t next) const;
  bool operandFollows(std::span<const std::string> args, size_t from) const;
  std::string suggestion(std::string_view typed) const;
  void addNumber(std::string name, std::function<void(int64_t)> store, IntRange range, std::string defaultText,
                 std::string help, ValueKind kind = ValueKind::Number);

  std::string name_;
  Style style_;
  std::string preamble_;
  std::vector<Flag> flags_;  // In registration order.
  std::vector<std::string>* operands_ = nullptr;
  ValueKind operandKind_ = ValueKind::None;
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

// A number as a user may paste it back from a report: the flag syntax, or decimal digits
// with their thousands grouped by commas, every group after the first exactly three digits
// ("263,697"; "1,00" and "1,0000" are refused). Fails with errSyntax or errRange.
Result<int64_t> ParseNumber(std::string_view text);

// A number of bytes (ParseNumber), or a whole number followed by a binary unit: K or KiB,
// M or MiB, G or GiB, T or TiB ("64K", "1MiB"). Not negative.
Result<int64_t> ParseSize(std::string_view text);

template <class Int>
void FlagSet::AddNumber(std::string name, Int* value, IntRange range, std::string help, ValueKind kind) {
  const int64_t current = static_cast<int64_t>(*value);
  addNumber(
      std::move(name), [value](int64_t v) { *value = static_cast<Int>(v); }, range,
      current == 0 ? std::string() : std::to_string(current), std::move(help), kind);
}

template <class Int>
void FlagSet::AddNumber(std::string name, std::optional<Int>* value, IntRange range, std::string help, ValueKind kind) {
  value->reset();
  addNumber(
      std::move(name), [value](int64_t v) { *value = static_cast<Int>(v); }, range, std::string(), std::move(help),
      kind);
}

template <class E>
void FlagSet::AddChoice(std::string name, E* value, std::vector<std::pair<std::string, E>> choices, std::string help) {
  Flag flag;
  flag.name = std::move(name);
  flag.help = std::move(help);
  flag.kind = ValueKind::Choice;
  for (const auto& [text, v] : choices) {
    if (v == *value) flag.defaultText = text;
    flag.choices.push_back(text);
  }
  std::string all;
  for (const std::string& text : flag.choices) all += (all.empty() ? "" : "|") + text;
  flag.word = all;
  flag.expected = "one of " + all;
  flag.set = [value, choices = std::move(choices)](std::string_view text) {
    for (const auto& [t, v] : choices) {
      if (t == text) {
        *value = v;
        return true;
      }
    }
    return false;
  };
  add(std::move(flag));
}

template <class T>
void FlagSet::AddValue(std::string name, T* value, std::function<std::optional<T>(std::string_view)> parse,
                       std::string expected, std::string word, std::string help, ValueKind kind) {
  Flag flag;
  flag.name = std::move(name);
  flag.help = std::move(help);
  flag.kind = kind;
  flag.word = std::move(word);
  flag.expected = std::move(expected);
  flag.set = [value, parse = std::move(parse)](std::string_view text) {
    std::optional<T> parsed = parse(text);
    if (!parsed) return false;
    *value = std::move(*parsed);
    return true;
  };
  add(std::move(flag));
}

}  // namespace kvd::cli
