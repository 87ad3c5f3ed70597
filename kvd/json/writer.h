// Writing of JSON documents as indented text, without recursion: a Document, or a checked
// text read again as it is written.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "kvd/json/document.h"
#include "kvd/json/pretty.h"
#include "kvd/json/reader.h"
#include "kvd/json/scan.h"

namespace kvd::json {

// Where both writers put their text: it goes out in pieces of about chunkSize bytes as it
// is written, so that the memory it takes does not grow with the document: a document
// nested thousands deep has gigabytes of indentation. Keeps its memory between calls.
class IndentedText {
 public:
  static constexpr std::size_t chunkSize = std::size_t{256} << 10;

 protected:
  // Starts the text of a document, for `out`; returns where to write, with room for n
  // bytes.
  char* Start(const TextOut& out, std::size_t n) {
    out_ = &out;
    stopped_ = false;
    return Room(buffer_.get(), n);
  }
  // Makes room for n more bytes (and blockSize more, which whole-block copies may
  // overwrite) at `out`, which may move; the writes that follow go unchecked.
  char* Room(char* out, std::size_t n) {
    return static_cast<std::size_t>(limit_ - out) < n + blockSize ? makeRoom(out, n + blockSize) : out;
  }
  // Hands the buffer's text up to `end` to the output; false once the output stopped.
  bool HandOver(const char* end);
  bool Stopped() const { return stopped_; }

 private:
  // Hands what is written to the output once there is a chunk of it, then grows the
  // buffer if it still lacks room for n bytes.
  char* makeRoom(char* out, std::size_t n);

  const TextOut* out_ = nullptr;
  bool stopped_ = false;
  // Where the text is written before it goes out; not zero-filled, since every byte
  // handed over is written first.
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  char* limit_ = nullptr;
};

// Writes a Document in the listing's layout: one member or element per line, two spaces
// of indentation per level, members in key order, {} and [] for empty containers. Fast,
// and its memory is the document's, some 8 bytes a value: for the small payloads that
// most are.
class Writer : public IndentedText {
 public:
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

  // A string node between quotation marks, escaped.
  char* writeString(char* out, const Node& node);

  const Document* doc_ = nullptr;
  std::vector<Frame> frames_;
};

// Writes what Writer writes, byte for byte, from a text that Reader::Validate accepted,
// building no Document: the text is read again as it is written. Arrays are written as
// they stand; an object's keys are gathered when it opens and sorted, and each member's
// value is then written from where it stands in the text. What it holds is the keys of
// the objects still open, eight bytes each, whatever the values are, so that a large
// payload of small values costs little memory of its own; reading the text twice makes
// it slower than Writer.
class SourceWriter : public IndentedText {
 public:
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
  // Sorts the keys from keys_[base] on and drops those that a later one repeats.
  void sortAndDropRepeated(std::size_t base);
  // Negative, zero or positive as key a is before, the same as or after key b.
  int compareKeys(Key a, Key b) const;
  std::string_view keyText(Key key) const;

  // The functions below write at `out` and return the end of what they wrote; *p moves
  // past what they read.

  // The string whose opening quotation mark is at *p, escaped.
  char* writeString(char* out, const char** p);
  // The number at *p.
  char* writeNumber(char* out, const char** p);
  const char* begin_ = nullptr;
  const char* end_ = nullptr;
  const ValueEnds* ends_ = nullptr;
  std::vector<Frame> frames_;
  // The keys of the objects still open, outermost first.
  std::vector<Key> keys_;
};

}  // namespace kvd::json
