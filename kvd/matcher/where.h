// The -where expression: a path into a JSON document, then a test on the value found
// there. Parsed once from the user's text, then tried on every payload.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kvd/base/result.h"

namespace kvd::matcher {

// The longest expression accepted, and the most steps its path may take: an expression
// is typed by a person, and the bounds keep the work a payload costs small and known.
inline constexpr std::size_t maxWhereLength = 4096;
inline constexpr std::size_t maxWhereSteps = 64;

// One step of a path: a member of an object by its decoded key, or an element of an
// array by its position.
struct PathStep {
  bool isIndex = false;
  std::string key;
  std::uint32_t index = 0;

  bool operator==(const PathStep&) const = default;
};

enum class WhereOp {
  Equal,
  NotEqual,
  Less,
  LessEqual,
  Greater,
  GreaterEqual,
  Regex,
  Exists
};

// What the value is compared with.
enum class LiteralKind {
  None,  // exists
  Null,
  False,
  True,
  Number,
  String,
};

struct WhereExpr {
  // Empty for `.`, the whole document.
  std::vector<PathStep> path;
  WhereOp op = WhereOp::Exists;
  LiteralKind kind = LiteralKind::None;
  // Number: its text as written. String: its decoded bytes. Regex: the pattern, decoded.
  std::string literal;
};

// Parses `text`. A malformed expression is a Usage error that names the column, counted
// in characters from 1, where it breaks and what was expected there.
Result<WhereExpr> ParseWhere(std::string_view text);

// Tells whether `pattern` (a `~` expression's literal) matches `value`, a decoded string.
// The patterns are compiled by the caller, which knows their syntax and options.
using RegexTest = std::function<bool(std::string_view pattern, std::string_view value)>;

// Whether the payload is a JSON object or array, has the path, and the value there passes
// the test. Never an error: a payload that is not such a document, or lacks the path, does
// not match. `regex` is asked only for `~`; without one, `~` never holds.
bool Matches(const WhereExpr& expr, std::string_view payload, const RegexTest& regex);

}  // namespace kvd::matcher
