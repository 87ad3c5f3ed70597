// Strict reading of one JSON text into a Document, without recursion.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "kvd/cmd/json_document.h"

namespace kvd::cmd::json {

// Reads JSON texts by RFC 8259 and nothing more lenient. Keeps its working memory
// between calls so that many small documents cost few allocations.
class Reader {
 public:
  // Fills *doc from `text`, which must hold exactly one value with optional whitespace
  // around it and at most `maxDepth` objects and arrays open at once. Returns false when
  // the text breaks a rule; *doc is then unspecified. Invalid UTF-8 in strings and
  // unpaired surrogate escapes read as U+FFFD; they are no breach.
  bool read(std::string_view text, int maxDepth, Document* doc);

 private:
  struct Frame {
    std::uint32_t node;        // The container's own node.
    std::uint32_t memberBase;  // Where its keys start in keys_.
  };

  bool readValue();
  bool openContainer(Kind kind);
  void closeContainer();
  bool readKey();
  bool readString();
  bool readStringSlow(const char* start);
  bool readEscape();
  bool readHex4(const char* p, char32_t* unit) const;
  bool readLiteral(std::string_view word, Kind kind);
  bool readNumberValue();
  void skipWhitespace() {
    // Whitespace bytes are all at most a blank; most texts have none between tokens.
    while (p_ != end_ && static_cast<unsigned char>(*p_) <= ' ' &&
           (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
      ++p_;
    }
  }

  const char* p_ = nullptr;
  const char* end_ = nullptr;
  std::size_t maxDepth_ = 0;
  Document* doc_ = nullptr;
  std::vector<Frame> frames_;
  // The keys of the objects still open, innermost last.
  struct Key {
    std::uint64_t lead;  // The key's first bytes; see leadingBytes.
    std::uint32_t node;
  };
  std::vector<Key> keys_;
};

}  // namespace kvd::cmd::json
