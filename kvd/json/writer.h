// Writing of a Document as indented text, without recursion.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kvd/json/document.h"
#include "kvd/json/scan.h"

namespace kvd::json {

// Writes documents in the listing's layout: one member or element per line, two spaces
// of indentation per level, members in key order, {} and [] for empty containers.
// Keeps its working memory between calls.
class Writer {
 public:
  // Appends the document to *out, with no newline at its end.
  void Write(const Document& doc, std::string* out);

 private:
  struct Frame {
    std::uint32_t cursor;  // Arrays: the next element's node. Objects: the next entry
                           // in Document::members.
    std::uint32_t stop;    // Where cursor stops.
    bool object;
    char separator;  // What goes before the next element: the opening bracket
                     // for the first, a comma for the others.
  };

  // The functions below write at `out` and return the end of what they wrote.

  // A string node between quotation marks, escaped.
  char* writeString(char* out, const Node& node);
  // Text between quotation marks, escaped; room for the unescaped text, the quotation
  // marks and blockSize bytes more is there already.
  char* writeQuoted(char* out, std::string_view text);
  // Makes room for n more bytes (and blockSize more, which whole-block copies may
  // overwrite) at `out`, which may move; the writes that follow go unchecked.
  char* room(char* out, std::size_t n) {
    return static_cast<std::size_t>(limit_ - out) < n + blockSize ? grow(out, n + blockSize) : out;
  }
  char* grow(char* out, std::size_t n);

  const Document* doc_ = nullptr;
  std::vector<Frame> frames_;
  // The text is written straight into the caller's string, which is kept sized ahead of
  // the writing and cut down to the written part at the end.
  std::string* out_ = nullptr;
  char* limit_ = nullptr;
};

}  // namespace kvd::json
