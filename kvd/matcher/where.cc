#include "kvd/matcher/where.h"

#include <charconv>
#include <cstring>
#include <string>
#include <system_error>

#include "kvd/json/escape.h"
#include "kvd/json/number.h"
#include "kvd/json/pretty.h"
#include "kvd/json/reader.h"

namespace kvd::matcher {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isKeyStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isKeyByte(char c) { return isKeyStart(c) || (c >= '0' && c <= '9'); }

// Reads one expression; `pos` is a byte offset into it, and every error names the
// character there.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<WhereExpr> Parse() {
    WhereExpr expr;
    skipBlanks();
    if (!at('.')) return fail("expected a path starting with '.'");
    ++pos_;
    if (at('"') || (pos_ < text_.size() && isKeyStart(text_[pos_]))) {
      if (Error err = readKey(&expr); !err.Ok()) return err;
    }
    while (at('.') || at('[')) {
      if (expr.path.size() == maxWhereSteps) return fail("the path has more than 64 steps");
      const char c = text_[pos_++];
      Error err = c == '.' ? readKey(&expr) : readIndex(&expr);
      if (!err.Ok()) return err;
    }
    skipBlanks();
    if (Error err = readOperator(&expr); !err.Ok()) return err;
    skipBlanks();
    if (pos_ != text_.size()) return fail("expected the end of the expression");
    return expr;
  }

 private:
  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  void skipBlanks() {
    while (pos_ < text_.size() && isBlank(text_[pos_])) ++pos_;
  }
  // The column of pos_, counted in characters: every byte but UTF-8's continuation bytes
  // begins one.
  std::size_t column() const {
    std::size_t n = 1;
    for (std::size_t i = 0; i < pos_; ++i) n += (static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80;
    return n;
  }
  Error fail(std::string_view expected) const {
    return Error::New(ErrorCategory::Usage,
                      "malformed expression at column " + std::to_string(column()) + ": " + std::string(expected));
  }

  // A quoted string at pos_, checked by the JSON reading rules; *out gets its decoded
  // bytes. pos_ is left after it, or at its start when it breaks.
  bool readString(std::string* out) {
    std::size_t end = pos_ + 1;
    while (end < text_.size() && text_[end] != '"') end += text_[end] == '\\' ? 2u : 1u;
    if (end >= text_.size()) return false;
    const std::string_view quoted = text_.substr(pos_, end + 1 - pos_);
    if (!json::Reader().Validate(quoted, 1)) return false;
    *out = json::DecodeStringText(quoted.substr(1, quoted.size() - 2));
    pos_ = end + 1;
    return true;
  }

  Error readKey(WhereExpr* expr) {
    PathStep step;
    if (at('"')) {
      if (!readString(&step.key)) return fail("expected a key as a JSON string");
    } else if (pos_ < text_.size() && isKeyStart(text_[pos_])) {
      const std::size_t start = pos_;
      while (pos_ < text_.size() && isKeyByte(text_[pos_])) ++pos_;
      step.key = text_.substr(start, pos_ - start);
    } else {
      return fail("expected a key");
    }
    expr->path.push_back(std::move(step));
    return {};
  }

  Error readIndex(WhereExpr* expr) {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    PathStep step;
    step.isIndex = true;
    const auto [ptr, ec] = std::from_chars(text_.data() + start, text_.data() + pos_, step.index);
    if (pos_ == start || ec != std::errc() || (text_[start] == '0' && pos_ - start > 1)) {
      pos_ = start;
      return fail("expected an array index");
    }
    if (!at(']')) return fail("expected ']'");
    ++pos_;
    expr->path.push_back(std::move(step));
    return {};
  }

  Error readOperator(WhereExpr* expr) {
    const std::string_view rest = text_.substr(pos_);
    static constexpr struct {
      std::string_view word;
      WhereOp op;
    } ops[] = {{"==", WhereOp::Equal},        {"!=", WhereOp::NotEqual},  {"<=", WhereOp::LessEqual},
               {">=", WhereOp::GreaterEqual}, {"<", WhereOp::Less},       {">", WhereOp::Greater},
               {"~", WhereOp::Regex},         {"exists", WhereOp::Exists}};
    for (const auto& o : ops) {
      if (!rest.starts_with(o.word)) continue;
      if (o.op == WhereOp::Exists && rest.size() > o.word.size() && !isBlank(rest[o.word.size()])) break;
      pos_ += o.word.size();
      expr->op = o.op;
      if (o.op == WhereOp::Exists) return {};
      skipBlanks();
      if (o.op == WhereOp::Regex) {
        if (!at('"') || !readString(&expr->literal)) return fail("expected a regular expression as a JSON string");
        expr->kind = LiteralKind::String;
        return {};
      }
      return readLiteral(expr);
    }
    return fail("expected an operator (==, !=, <, <=, >, >=, ~ or exists)");
  }

  Error readLiteral(WhereExpr* expr) {
    const std::string_view rest = text_.substr(pos_);
    static constexpr struct {
      std::string_view word;
      LiteralKind kind;
    } words[] = {{"null", LiteralKind::Null}, {"false", LiteralKind::False}, {"true", LiteralKind::True}};
    for (const auto& w : words) {
      if (rest.starts_with(w.word)) {
        pos_ += w.word.size();
        expr->kind = w.kind;
        return {};
      }
    }
    if (at('"')) {
      if (!readString(&expr->literal)) return fail("expected a JSON value");
      expr->kind = LiteralKind::String;
      return {};
    }
    const char* const first = text_.data() + pos_;
    const char* const end = json::CheckNumber(first, text_.data() + text_.size());
    if (end == nullptr) return fail("expected a JSON value");
    expr->literal.assign(first, end);
    expr->kind = LiteralKind::Number;
    pos_ += static_cast<std::size_t>(end - first);
    return {};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// The walk below reads text that json::IsJSONDocument has accepted, so it only needs to
// find where each token ends, never to check it; it still never reads past the end.
class Walker {
 public:
  Walker(const char* p, const char* end) : p_(p), end_(end) {}

  const char* Pos() const { return p_; }

  void SkipBlanks() {
    while (p_ != end_ && isBlank(*p_)) ++p_;
  }

  // From an opening quotation mark to after the closing one.
  // Most strings hold no escape, so the next quotation mark found in one search is
  // usually their end; one after an odd run of backslashes is escaped.
  void SkipString() {
    const char* from = p_ + 1;
    for (;;) {
      const void* const quote = std::memchr(from, '"', static_cast<std::size_t>(end_ - from));
      if (quote == nullptr) {
        p_ = end_;
        return;
      }
      const char* const q = static_cast<const char*>(quote);
      const char* b = q;
      while (b != from && b[-1] == '\\') --b;
      from = q + 1;
      if ((q - b) % 2 == 0) break;
    }
    p_ = from;
  }

  void SkipValue() {
    if (p_ == end_) return;
    if (*p_ == '"') return SkipString();
    if (*p_ == '{' || *p_ == '[') {
      int depth = 0;
      while (p_ != end_) {
        const char c = *p_;
        if (c == '"') {
          SkipString();
          continue;
        }
        ++p_;
        if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          return;
        }
      }
      return;
    }
    while (p_ != end_ && *p_ != ',' && *p_ != '}' && *p_ != ']' && !isBlank(*p_)) ++p_;
  }

  // Moves to the value of the object's member `key`, the last one when the key is there
  // more than once (as the document reading keeps it).
  bool Member(std::string_view key) {
    if (p_ == end_ || *p_ != '{') return false;
    ++p_;
    SkipBlanks();
    const char* found = nullptr;
    while (p_ != end_ && *p_ == '"') {
      const char* const keyStart = p_ + 1;
      SkipString();
      const bool same = keyIs(std::string_view(keyStart, static_cast<std::size_t>(p_ - 1 - keyStart)), key);
      SkipBlanks();
      if (p_ == end_) return false;
      ++p_;  // the colon
      SkipBlanks();
      if (same) found = p_;
      SkipValue();
      SkipBlanks();
      if (p_ == end_ || *p_ != ',') break;
      ++p_;
      SkipBlanks();
    }
    if (found == nullptr) return false;
    p_ = found;
    return true;
  }

  bool Element(std::uint32_t index) {
    if (p_ == end_ || *p_ != '[') return false;
    ++p_;
    SkipBlanks();
    if (p_ == end_ || *p_ == ']') return false;
    for (std::uint32_t i = 0; i < index; ++i) {
      SkipValue();
      SkipBlanks();
      if (p_ == end_ || *p_ != ',') return false;
      ++p_;
      SkipBlanks();
    }
    return true;
  }

 private:
  static bool keyIs(std::string_view raw, std::string_view key) {
    for (const char c : raw) {
      if (c == '\\' || static_cast<unsigned char>(c) >= 0x80) return json::DecodeStringText(raw) == key;
    }
    return raw == key;
  }

  const char* p_;
  const char* end_;
};

// The payload from its first significant byte: the blanks and byte order marks that the
// JSON reading skips are skipped here too.
std::string_view documentStart(std::string_view payload) {
  for (;;) {
    while (!payload.empty() && isBlank(payload.front())) payload.remove_prefix(1);
    if (!payload.starts_with("\xEF\xBB\xBF")) return payload;
    payload.remove_prefix(3);
  }
}

// Minus, zero or plus as a is below, equal to or above b. Integers that fit compare
// exactly, so that two integers beyond a double's 53 bits that differ stay different.
int compareNumbers(std::string_view a, std::string_view b) {
  std::int64_t ia = 0;
  std::int64_t ib = 0;
  const auto ra = std::from_chars(a.data(), a.data() + a.size(), ia);
  const auto rb = std::from_chars(b.data(), b.data() + b.size(), ib);
  if (ra.ec == std::errc() && ra.ptr == a.data() + a.size() && rb.ec == std::errc() && rb.ptr == b.data() + b.size()) {
    return ia < ib ? -1 : ia > ib ? 1 : 0;
  }
  double da = 0;
  double db = 0;
  std::from_chars(a.data(), a.data() + a.size(), da);
  std::from_chars(b.data(), b.data() + b.size(), db);
  return da < db ? -1 : da > db ? 1 : 0;
}

bool orderHolds(WhereOp op, int order) {
  switch (op) {
    case WhereOp::Less:
      return order < 0;
    case WhereOp::LessEqual:
      return order <= 0;
    case WhereOp::Greater:
      return order > 0;
    case WhereOp::GreaterEqual:
      return order >= 0;
    default:
      return false;
  }
}

}  // namespace

Result<WhereExpr> ParseWhere(std::string_view text) {
  if (text.size() > maxWhereLength) {
    return Error::New(ErrorCategory::Usage,
                      "malformed expression: longer than " + std::to_string(maxWhereLength) + " bytes");
  }
  return Parser(text).Parse();
}

bool Matches(const WhereExpr& expr, std::string_view payload, const RegexTest& regex) {
  const std::string_view doc = documentStart(payload);
  // Checked whole, without building it: a payload that breaks the rules anywhere is no
  // document, even when the path is found before the break.
  if (doc.empty() || (doc.front() != '{' && doc.front() != '[') || !json::IsJSONDocument(doc)) return false;
  Walker walker(doc.data(), doc.data() + doc.size());
  for (const PathStep& step : expr.path) {
    if (!(step.isIndex ? walker.Element(step.index) : walker.Member(step.key))) return false;
  }
  if (expr.op == WhereOp::Exists) return true;

  const char* const start = walker.Pos();
  walker.SkipValue();
  const std::string_view value(start, static_cast<std::size_t>(walker.Pos() - start));
  if (value.empty()) return false;
  LiteralKind kind = LiteralKind::None;  // an object or array
  switch (value.front()) {
    case '"':
      kind = LiteralKind::String;
      break;
    case 'n':
      kind = LiteralKind::Null;
      break;
    case 'f':
      kind = LiteralKind::False;
      break;
    case 't':
      kind = LiteralKind::True;
      break;
    case '{':
    case '[':
      break;
    default:
      kind = LiteralKind::Number;
  }
  if (expr.op == WhereOp::Regex) {
    return kind == LiteralKind::String && regex &&
           regex(expr.literal, json::DecodeStringText(value.substr(1, value.size() - 2)));
  }

  int order = 0;
  bool comparable = kind == expr.kind;
  if (comparable && kind == LiteralKind::Number) {
    order = compareNumbers(value, expr.literal);
  } else if (comparable && kind == LiteralKind::String) {
    const std::string decoded = json::DecodeStringText(value.substr(1, value.size() - 2));
    order = decoded.compare(expr.literal);  // char_traits<char> compares as unsigned bytes
  }
  if (expr.op == WhereOp::Equal) return comparable && order == 0;
  if (expr.op == WhereOp::NotEqual) return !comparable || order != 0;
  comparable = comparable && (kind == LiteralKind::Number || kind == LiteralKind::String);
  return comparable && orderHolds(expr.op, order);
}

}  // namespace kvd::matcher
