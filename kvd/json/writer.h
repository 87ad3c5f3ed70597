// Writing of a Document as indented text, without recursion.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "kvd/json/document.h"
#include "kvd/json/pretty.h"
#include "kvd/json/scan.h"

namespace kvd::json {

// Writes documents in the listing's layout: one member or element per line, two spaces
// of indentation per level, members in key order, {} and [] for empty containers.
// The text goes out in pieces of about chunkSize bytes as it is written, so that the
// memory it takes does not grow with the document: a document nested thousands deep
// has gigabytes of indentation. Keeps its working memory between calls.
class Writer {
 public:
  static constexpr std::size_t chunkSize = std::size_t{256} << 10;

  // Writes the document to `out`, with no newline at its end. Returns false when `out`
  // stopped the writing.
  bool Write(const Document& doc, const TextOut& out);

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
  // Text between quotation marks, escaped; room for the text, the quotation marks and
  // blockSize bytes more is there already. `fromSource`: the text is as it stands in the
  // source, escapes and invalid UTF-8 and all, and is decoded on the way; otherwise it
  // is decoded already.
  template <bool fromSource>
  char* writeQuoted(char* out, std::string_view text);
  // Makes room for n more bytes (and blockSize more, which whole-block copies may
  // overwrite) at `out`, which may move; the writes that follow go unchecked.
  char* room(char* out, std::size_t n) {
    return static_cast<std::size_t>(limit_ - out) < n + blockSize ? makeRoom(out, n + blockSize) : out;
  }
  // Hands what is written to the output once there is a chunk of it, then grows the
  // buffer if it still lacks room for n bytes.
  char* makeRoom(char* out, std::size_t n);
  // Hands the buffer's text up to `end` to the output; false once the output stopped.
  bool handOver(const char* end);

  const Document* doc_ = nullptr;
  const TextOut* out_ = nullptr;
  bool stopped_ = false;
  std::vector<Frame> frames_;
  // Where the text is written before it goes out; not zero-filled, since every byte
  // handed over is written first.
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  char* limit_ = nullptr;
};

}  // namespace kvd::json
