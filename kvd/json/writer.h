// Writing of a checked JSON text as indented text, read again as it is written, without
// recursion.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "kvd/json/pretty.h"
#include "kvd/json/reader.h"
#include "kvd/json/scan.h"

namespace kvd::json {

// Writes documents in the listing's layout: one member or element per line, two spaces
// of indentation per level, members in key order, {} and [] for empty containers.
//
// No tree is built: the text, which Reader::Validate has accepted, is read again as it is
// written. Arrays are written as they stand; an object's keys are gathered when it opens
// and sorted, and each member's value is then written from where it stands in the text.
// What it holds is the keys of the objects still open, eight bytes each, whatever the
// values are: a document of small values costs no memory of its own.
//
// The text goes out in pieces of about chunkSize bytes as it is written, so that the
// memory it takes does not grow with the document: a document nested thousands deep
// has gigabytes of indentation. Keeps its working memory between calls.
class Writer {
 public:
  static constexpr std::size_t chunkSize = std::size_t{256} << 10;

  // Writes the document `text` to `out`, with no newline at its end. `text` must have
  // passed Reader::Validate, which filled `ends`, and start with its value. Returns false
  // when `out` stopped the writing.
  bool Write(std::string_view text, const ValueEnds& ends, const TextOut& out);

 private:
  // An object's key: where it is and the first bytes it stands for, which order most
  // keys without a look at the text.
  struct Key {
    std::uint32_t lead;   // The decoded key's first four bytes, big-endian, zeros after a
                          // shorter key.
    std::uint32_t where;  // Offset after the key's opening quotation mark, below
                          // offsetBits; then its length in the text up to
                          // longKey; the top bit when it holds escapes or bytes
                          // that are not UTF-8, so that it must be decoded to be
                          // compared.
  };
  static constexpr int offsetBits = 24;
  static constexpr std::uint32_t offsetMask = (std::uint32_t{1} << offsetBits) - 1;
  static constexpr std::uint32_t longKey = 127;
  static constexpr std::uint32_t decodeBit = std::uint32_t{1} << 31;

  struct Frame {
    std::uint32_t cursor;  // Arrays: offset of the next element, or after the last one
                           // written. Objects: the next key's index in keys_.
    std::uint32_t stop;    // Objects: where their keys end in keys_.
    std::uint32_t end;     // Objects: offset after the closing brace.
    std::uint32_t first;   // Objects: where their keys start in keys_.
    bool object;
    char separator;  // What goes before the next element: the opening bracket
                     // for the first, a comma for the others.
  };

  // Gathers the keys of the object whose opening brace is at `at` into keys_, sorted, each
  // key once (the last occurrence); returns the offset after its closing brace.
  std::uint32_t gatherKeys(std::uint32_t at);
  Key keyAt(const char* start, const char* quote, bool decode) const;
  // The end of the value at p, where a member's value starts.
  const char* skipValue(const char* p) const;
  const char* skipContainer(const char* p) const;
  void sortKeys(Key* first, Key* last) const;
  // Negative, zero or positive as key a is before, the same as or after key b.
  int compareKeys(Key a, Key b) const;
  std::string_view keyText(Key key) const;

  // The functions below write at `out` and return the end of what they wrote; *p moves
  // past what they read.

  // The string whose opening quotation mark is at *p, escaped.
  char* writeString(char* out, const char** p);
  // The number at *p.
  char* writeNumber(char* out, const char** p);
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

  const char* begin_ = nullptr;
  const char* end_ = nullptr;
  const ValueEnds* ends_ = nullptr;
  const TextOut* out_ = nullptr;
  bool stopped_ = false;
  std::vector<Frame> frames_;
  // The keys of the objects still open, outermost first.
  std::vector<Key> keys_;
  // Where the text is written before it goes out; not zero-filled, since every byte
  // handed over is written first.
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  char* limit_ = nullptr;
};

}  // namespace kvd::json
