// Compact JSON text written value by value, for reports and JSON Lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kvd/json/pretty.h"

namespace kvd::json {

// Writes JSON text in one pass as it is told, putting the commas and colons itself, so
// that a caller reads as the list of its fields. Strings may hold any bytes: they are
// escaped as JSON requires (Escapes::Required), and a byte that starts no valid UTF-8
// sequence becomes U+FFFD, so the text is valid UTF-8 whatever it is given. The nesting is
// the caller's to keep right; the writer checks nothing.
class StreamWriter {
 public:
  static constexpr std::size_t defaultChunkSize = std::size_t{64} << 10;

  // Appends the text to *text, which must outlive the writer.
  explicit StreamWriter(std::string* text);
  // Hands the text to `out` in pieces of about `chunkSize` bytes as it is written, and
  // what is left at Flush: for output that need not, or cannot, be held whole. A string
  // longer than a chunk goes out a chunk of it at a time, escaped (at most
  // maxEscapeLength times the chunk), and a longer raw text as it stands.
  explicit StreamWriter(TextOut out, std::size_t chunkSize = defaultChunkSize);
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  void BeginObject() { open('{'); }
  void EndObject() { close('}'); }
  void BeginArray() { open('['); }
  void EndArray() { close(']'); }
  // The name of the member whose value comes next.
  void Key(std::string_view name);

  void String(std::string_view text);
  void Int(int64_t value);
  // In the listing's notation (WriteNumber). JSON has no NaN or infinity: they are
  // written as 0, since a line that does not parse would lose everything else in it.
  void Double(double value);
  void Bool(bool value);
  void Null();
  // A value that is JSON text already, such as a compact document, put in as it stands:
  // the caller vouches that it is one whole value, in valid UTF-8, on one line.
  void RawValue(std::string_view json);
  // The same for a value too long to hold whole, such as the base64 of a large payload,
  // whose text comes in pieces: BeginRawValue, then each piece in order with RawText.
  void BeginRawValue() { separate(); }
  void RawText(std::string_view json);

  // Ends a line of JSON Lines: a line feed, after which the next value starts a new line
  // of its own rather than following a comma.
  void EndLine();

  // Hands what is gathered to the output given at construction; false once the output
  // has stopped the writing, after which nothing more goes out. Writing to a string, the
  // text is there already and this is true.
  bool Flush();

 private:
  void open(char bracket);
  void close(char bracket);
  // The comma before a value, unless it is the first in its container or a member's.
  void separate();
  void writeQuoted(std::string_view text);
  // Escapes `text` into the string from `at` on, between quotation marks.
  void escapeAt(std::size_t at, std::string_view text);
  // A string longer than a chunk, to the output a chunk at a time.
  void handOverQuoted(std::string_view text);
  // Hands the text over once there is a chunk of it.
  void maybeHandOver();

  std::string* text_;
  TextOut out_;
  std::size_t chunkSize_ = 0;
  std::string buffer_;  // the text before it goes to out_
  bool stopped_ = false;
  bool first_ = true;
  bool afterKey_ = false;
};

}  // namespace kvd::json
