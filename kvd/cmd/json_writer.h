// Writing of a Document as indented text, without recursion.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kvd/cmd/json_document.h"

namespace kvd::cmd::json {

// Writes documents in the listing's layout: one member or element per line, two spaces
// of indentation per level, members in key order, {} and [] for empty containers.
// Keeps its working memory between calls.
class Writer {
 public:
  // Appends the document to *out, with no newline at its end.
  void write(const Document& doc, std::string* out);

 private:
  struct Frame {
    std::uint32_t cursor;  // Arrays: the next element's node. Objects: the next entry
                           // in Document::members.
    std::uint32_t stop;    // Where cursor stops.
    bool object;
    bool first;            // Nothing of the container's content is written yet.
  };

  // Writes a scalar or an empty container whole; opens any other container.
  void beginValue(std::uint32_t index);
  // Writes a string node between quotation marks, escaped.
  void writeString(const Node& node);
  // Writes text between quotation marks, escaped; room for the unescaped text and the
  // quotation marks is reserved already.
  void writeQuoted(std::string_view text);
  void writeIndent(std::size_t depth);
  void write(std::string_view bytes);
  // Makes room for n more bytes; the writes that follow go unchecked.
  void reserve(std::size_t n) {
    if (static_cast<std::size_t>(limit_ - next_) < n) grow(n);
  }
  void grow(std::size_t n);

  const Document* doc_ = nullptr;
  std::vector<Frame> frames_;
  // The text is written straight into the caller's string, which is kept sized ahead of
  // next_ and cut down to the written part at the end.
  std::string* out_ = nullptr;
  char* next_ = nullptr;
  char* limit_ = nullptr;
};

}  // namespace kvd::cmd::json
