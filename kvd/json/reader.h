// Strict reading of one JSON text into a Document, without recursion.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "kvd/json/document.h"

namespace kvd::json {

// Where the larger objects and arrays that are values of object members end, found while
// a text is checked: what the printer needs to step over a member's value in one move
// when it gathers an object's keys, rather than read it again once for every object
// around it. Smaller values are stepped over byte by byte; they hold no marked value of
// their own, so that costs at most a few readings of each byte.
class ValueEnds {
 public:
  // Values shorter than this are not marked.
  static constexpr std::uint32_t minSize = 64;

  // The offset after the marked value that starts at `start`, or 0 when none does.
  std::uint32_t EndOf(std::uint32_t start) const;

  void Clear() { spans_.clear(); }

 private:
  friend class Reader;
  // Six bytes, three for each offset, which maxTextSize allows: in a document of objects
  // nested one in another every level has its span, so that spans may be as many as a
  // fifth of the text's bytes.
  class Span {
   public:
    explicit Span(std::uint32_t start) { put(0, start); }
    std::uint32_t Start() const { return get(0); }
    // Ends are at least 1 and at most maxTextSize: kept less 1.
    std::uint32_t End() const { return get(3) + 1; }
    void SetEnd(std::uint32_t end) { put(3, end - 1); }

   private:
    std::uint32_t get(int at) const {
      return std::uint32_t{bytes_[at]} << 16 | std::uint32_t{bytes_[at + 1]} << 8 | bytes_[at + 2];
    }
    void put(int at, std::uint32_t n) {
      bytes_[at] = static_cast<unsigned char>(n >> 16);
      bytes_[at + 1] = static_cast<unsigned char>(n >> 8);
      bytes_[at + 2] = static_cast<unsigned char>(n);
    }
    unsigned char bytes_[6] = {};
  };
  static_assert(maxTextSize <= std::size_t{1} << 24, "span offsets take three bytes");
  // In the order of their starts, which is the order in which they open.
  std::vector<Span> spans_;
};

// Reads JSON texts by RFC 8259 and nothing more lenient. Keeps its working memory
// between calls so that many small documents cost few allocations.
class Reader {
 public:
  // Fills *doc from `text`, which must hold exactly one value with optional whitespace
  // around it and at most `maxDepth` objects and arrays open at once, and be no longer
  // than maxTextSize. Returns false when the text breaks a rule or is longer; *doc is then
  // unspecified. Invalid UTF-8 in strings and unpaired surrogate escapes read as U+FFFD;
  // they are no breach.
  bool Read(std::string_view text, int maxDepth, Document* doc);

  // Whether Read would accept `text`, by the same rules, found without building the
  // document: for callers that only tell documents from other texts.
  bool Validate(std::string_view text, int maxDepth);

  // Validate, also marking in *ends where the larger member values end; *ends is
  // unspecified when the text breaks a rule.
  bool Validate(std::string_view text, int maxDepth, ValueEnds* ends);

 private:
  struct Frame {
    std::uint32_t node;      // The container's own node; when checking with ends, its
                             // span in ValueEnds plus 1, or 0 when it has none.
    std::uint32_t firstKey;  // Objects: where their keys start in keys_.
    bool object;
  };
  // What a pass over the text does with it: build the document, check it, or check it and
  // mark where the larger member values end.
  enum class Pass {
    Build,
    Check,
    Mark
  };
  struct Key {
    std::uint64_t lead;  // The key's first bytes; see leadingBytes.
    std::uint32_t node;
    std::uint32_t place;  // While placeKeys sorts: where the key stood in its object.
  };
  // The order that the keys of a recent small object took: objects of one shape follow
  // one another in a stream of documents, and checking that their keys come in the same
  // order costs a comparison a key, where sorting them takes several.
  static constexpr std::size_t maxOrderedKeys = 16;
  struct KeyOrder {
    std::uint8_t count = 0;  // 0 while none is held.
    std::uint8_t places[maxOrderedKeys] = {};
  };
  static constexpr std::size_t keyOrders = 64;

  // Read's and Validate's loop: with `build`, every value goes into doc_; without, the
  // text is only checked, and nothing is built that only a document needs. Templates, so
  // that neither pays for the other's choices.
  template <Pass pass>
  bool read(std::string_view text, int maxDepth);

  // Each of these reads the token that starts at p and returns the position after it, or
  // nullptr when the text breaks a rule there. With `build` (always, for those that take
  // no such flag) the token is added to the document.
  // Keys are always decoded, other strings only when they must be (see Node).
  template <bool build, bool key = false>
  const char* readString(const char* p);
  const char* readStringLong(const char* p, bool key);
  // The first byte from `p` on that plain string text cannot hold (a quotation mark, a
  // backslash, a control character, a byte that needs a look), or nullptr at the end.
  const char* nextStringSpecial(const char* p) const;
  const char* readStringSlow(const char* start, const char* p);
  // The rest of a string after its opening quotation mark, checked as readString checks
  // it and not decoded.
  const char* skipString(const char* p);
  template <bool build>
  const char* readKey(const char* p);  // Also the colon after the key.
  template <bool build>
  const char* readLiteral(const char* p, std::string_view word, Kind kind);
  template <bool build>
  const char* readNumberValue(const char* p);
  template <Pass pass>
  void closeContainer(const char* after);
  // Puts the keys of the object that closes into Document::members, in key order and
  // each key once; returns how many went in.
  std::uint32_t placeKeys(Key* first, std::size_t count, std::uint32_t* members);

  const char* skipWhitespace(const char* p) const {
    // Whitespace bytes are all at most a blank; most texts have none between tokens.
    while (p != end_ && static_cast<unsigned char>(*p) <= ' ' &&
           (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) {
      ++p;
    }
    return p;
  }

  const char* begin_ = nullptr;
  const char* end_ = nullptr;
  Document* doc_ = nullptr;
  ValueEnds* ends_ = nullptr;
  std::vector<Frame> frames_;
  // The keys of the objects still open, innermost last.
  std::vector<Key> keys_;
  // Chosen by an object's number of keys and its first key's first byte.
  KeyOrder orders_[keyOrders];
};

}  // namespace kvd::json
