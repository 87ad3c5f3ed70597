#include "kvd/json/stream_writer.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "kvd/coding/coding.h"
#include "kvd/json/escape.h"
#include "kvd/json/number.h"
#include "kvd/json/scan.h"

namespace kvd::json {

StreamWriter::StreamWriter(std::string* text) : text_(text) {}

StreamWriter::StreamWriter(TextOut out, std::size_t chunkSize)
    : text_(&buffer_), out_(std::move(out)), chunkSize_(chunkSize) {}

void StreamWriter::open(char bracket) {
  separate();
  text_->push_back(bracket);
  first_ = true;
}

void StreamWriter::close(char bracket) {
  text_->push_back(bracket);
  first_ = false;
  maybeHandOver();
}

void StreamWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
  } else if (!first_) {
    text_->push_back(',');
  }
  first_ = false;
}

void StreamWriter::Key(std::string_view name) {
  separate();
  writeQuoted(name);
  text_->push_back(':');
  afterKey_ = true;
}

void StreamWriter::String(std::string_view text) {
  separate();
  writeQuoted(text);
  maybeHandOver();
}

void StreamWriter::Int(int64_t value) {
  separate();
  coding::AppendDecimal(text_, value);
  maybeHandOver();
}

void StreamWriter::Double(double value) {
  separate();
  if (!std::isfinite(value)) value = 0;
  char number[maxNumberLength];
  text_->append(number, WriteNumber(value, number));
  maybeHandOver();
}

void StreamWriter::Bool(bool value) {
  separate();
  text_->append(value ? "true" : "false");
  maybeHandOver();
}

void StreamWriter::Null() {
  separate();
  text_->append("null");
  maybeHandOver();
}

void StreamWriter::RawValue(std::string_view json) {
  separate();
  RawText(json);
}

void StreamWriter::RawText(std::string_view json) {
  if (out_ && json.size() > chunkSize_) {
    // Straight from where it is, with no copy.
    if (Flush() && !out_(json)) stopped_ = true;
    return;
  }
  text_->append(json);
  maybeHandOver();
}

void StreamWriter::EndLine() {
  text_->push_back('\n');
  first_ = true;
  afterKey_ = false;
  maybeHandOver();
}

void StreamWriter::writeQuoted(std::string_view text) {
  std::string& s = *text_;
  // Most strings are names and short values that need no escapes, for which making the
  // room would cost more than the copy: a JSON Lines record line is mostly such strings.
  constexpr std::size_t shortString = 64;
  if (text.size() <= shortString &&
      std::none_of(text.begin(), text.end(), [](char c) { return IsStringSpecial(static_cast<unsigned char>(c)); })) {
    s.push_back('"');
    s.append(text);
    s.push_back('"');
    return;
  }
  if (out_ && text.size() > chunkSize_) return handOverQuoted(text);
  escapeAt(s.size(), text);
}

// The escaper writes at a cursor with room made ahead of it; the string is grown to give
// that room and cut back to what was written.
void StreamWriter::escapeAt(std::size_t at, std::string_view text) {
  std::string& s = *text_;
  s.resize(at + text.size() + 2 + blockSize);
  const auto room = [&s](char* to, std::size_t n) {
    const auto used = static_cast<std::size_t>(to - s.data());
    if (s.size() - used < n + blockSize) s.resize(used + n + blockSize);
    return s.data() + used;
  };
  const char* const end = WriteQuoted<StringText::Bytes, Escapes::Required>(s.data() + at, text, room);
  s.resize(static_cast<std::size_t>(end - s.data()));
}

namespace {

// Where a slice of `text` that would end at `at` ends instead, so that it splits no UTF-8
// sequence: how the escaper takes each byte depends only on the sequence that byte starts,
// so slices escaped one after another give the text of the whole.
std::size_t sliceEnd(std::string_view text, std::size_t at) {
  if (at >= text.size()) return text.size();
  const char* const end = text.data() + text.size();
  for (std::size_t back = 1; back < coding::maxUtF8Length && back <= at; ++back) {
    const std::size_t length = coding::UTF8Length(text.data() + at - back, end);
    // A slice shorter than one sequence takes the whole of it.
    if (length > back) return at > back ? at - back : length;
  }
  return at;
}

}  // namespace

// Each slice is escaped between quotation marks of its own, which go as it is handed over,
// but for the opening one of the first.
void StreamWriter::handOverQuoted(std::string_view text) {
  std::string& s = *text_;
  for (std::size_t from = 0; !text.empty() && !stopped_; from = 1) {
    const std::size_t n = sliceEnd(text, chunkSize_);
    escapeAt(s.size(), text.substr(0, n));
    text.remove_prefix(n);
    if (!out_(std::string_view(s).substr(from, s.size() - 1 - from))) stopped_ = true;
    s.clear();
  }
  s.push_back('"');
  maybeHandOver();
}

void StreamWriter::maybeHandOver() {
  if (out_ && buffer_.size() >= chunkSize_) (void)Flush();
}

bool StreamWriter::Flush() {
  if (!out_) return true;
  if (!stopped_ && !buffer_.empty() && !out_(buffer_)) stopped_ = true;
  buffer_.clear();
  return !stopped_;
}

}  // namespace kvd::json
