#include "kvd/cmd/json_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "kvd/cmd/json_number.h"
#include "kvd/cmd/json_scan.h"
#include "kvd/cmd/json_utf8.h"

namespace kvd::cmd::json {
namespace {

// Node indices and string offsets are 32 bits wide: a text holds fewer values than
// bytes, and decoding at most triples a string (one invalid byte becomes three).
constexpr std::size_t maxTextSize = std::numeric_limits<std::uint32_t>::max() / 4;

std::uint32_t narrow(std::size_t n) { return static_cast<std::uint32_t>(n); }

Node stringNode(bool decoded, std::size_t offset, std::size_t size) {
  Node node;
  node.kind = Kind::String;
  node.decoded = decoded;
  node.size = narrow(size);
  node.data = offset;
  return node;
}

// Whether the three bytes at p are U+2028 or U+2029, which the writer escapes.
bool isLineOrParagraphSeparator(const char* p) {
  return p[0] == '\xE2' && p[1] == '\x80' && (p[2] == '\xA8' || p[2] == '\xA9');
}

// The first eight bytes of a key as a big-endian number, zeros after a shorter key. Keys
// whose numbers differ are in the order of the numbers; most keys differ there. The key
// lies in a buffer that ends at bufferEnd.
std::uint64_t leadingBytes(std::string_view key, const char* bufferEnd) {
  const std::size_t n = std::min<std::size_t>(key.size(), sizeof(std::uint64_t));
  if (n == 0) return 0;
  std::uint64_t lead = 0;
  if (bufferEnd - key.data() >= 8) {
    lead = loadWordBigEndian(key.data());
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      lead |= std::uint64_t{static_cast<unsigned char>(key[i])} << (56 - 8 * i);
    }
  }
  return lead & (~std::uint64_t{0} << (8 * (8 - n)));
}

}  // namespace

bool Reader::read(std::string_view text, int maxDepth, Document* doc) {
  if (text.size() > maxTextSize) return false;
  doc->clear();
  doc->source = text;
  // Documents seldom have more than one value per eight bytes; room reserved and not
  // used costs no memory until it is touched, while growing copies the nodes.
  doc->nodes.reserve(text.size() / 8 + 1);
  doc_ = doc;
  p_ = text.data();
  end_ = text.data() + text.size();
  maxDepth_ = static_cast<std::size_t>(maxDepth);
  frames_.clear();
  keys_.clear();

  for (;;) {
    // A value is due: a scalar, or the opening of a container whose first element or
    // member is due next.
    skipWhitespace();
    if (p_ == end_) return false;
    const char c = *p_;
    if (c == '{' || c == '[') {
      if (!openContainer(c == '{' ? Kind::Object : Kind::Array)) return false;
      skipWhitespace();
      if (p_ != end_ && *p_ == (c == '{' ? '}' : ']')) {
        ++p_;
        closeContainer();
      } else {
        if (c == '{' && !readKey()) return false;
        continue;
      }
    } else if (!readValue()) {
      return false;
    }

    // A value is complete: the containers around it go on or close.
    for (;;) {
      skipWhitespace();
      if (frames_.empty()) return p_ == end_;
      if (p_ == end_) return false;
      const bool inObject = doc_->nodes[frames_.back().node].kind == Kind::Object;
      const char d = *p_++;
      if (d == ',') {
        if (inObject && !readKey()) return false;
        break;
      }
      if (d != (inObject ? '}' : ']')) return false;
      closeContainer();
    }
  }
}

bool Reader::readValue() {
  switch (*p_) {
    case '"':
      return readString();
    case 't':
      return readLiteral("true", Kind::True);
    case 'f':
      return readLiteral("false", Kind::False);
    case 'n':
      return readLiteral("null", Kind::Null);
    default:
      return readNumberValue();
  }
}

bool Reader::openContainer(Kind kind) {
  if (frames_.size() >= maxDepth_) return false;
  ++p_;
  frames_.push_back(Frame{narrow(doc_->nodes.size()), narrow(keys_.size())});
  Node node;
  node.kind = kind;
  doc_->nodes.push_back(node);
  return true;
}

void Reader::closeContainer() {
  const Frame frame = frames_.back();
  frames_.pop_back();
  Document& doc = *doc_;
  const auto end = narrow(doc.nodes.size());
  Node& node = doc.nodes[frame.node];
  if (node.kind == Kind::Array) {
    node.data = end;
    return;
  }

  // Order the keys by their decoded bytes; among equal keys the last one written stays,
  // and the node index (payload order) tells which that is.
  const auto first = keys_.begin() + frame.memberBase;
  const auto last = keys_.end();
  const auto before = [&doc](const Key& a, const Key& b) {
    if (a.lead != b.lead) return a.lead < b.lead;
    const int order = doc.text(doc.nodes[a.node]).compare(doc.text(doc.nodes[b.node]));
    return order != 0 ? order < 0 : a.node < b.node;
  };
  // Objects are mostly small, and often sorted already. The insertion starts at the first
  // key, not the second: for an empty object, first + 1 would lie past the end (and past
  // a null pointer while no key has ever been stored).
  if (last - first <= 16) {
    for (auto it = first; it != last; ++it) {
      const Key key = *it;
      auto hole = it;
      for (; hole != first && before(key, *(hole - 1)); --hole) *hole = *(hole - 1);
      *hole = key;
    }
  } else {
    std::sort(first, last, before);
  }
  const auto sameKey = [&doc](const Key& a, const Key& b) {
    return a.lead == b.lead && doc.text(doc.nodes[a.node]) == doc.text(doc.nodes[b.node]);
  };
  const auto memberBase = narrow(doc.members.size());
  for (auto it = first; it != last; ++it) {
    if (it + 1 != last && sameKey(*it, *(it + 1))) continue;
    doc.members.push_back(it->node);
  }
  keys_.erase(first, last);
  node.size = narrow(doc.members.size()) - memberBase;
  node.data = std::uint64_t{memberBase} << 32 | end;
}

bool Reader::readKey() {
  skipWhitespace();
  if (p_ == end_ || *p_ != '"') return false;
  if (!readString()) return false;
  const Document& doc = *doc_;
  const Node& key = doc.nodes.back();
  const char* bufferEnd = key.decoded ? doc.arena.data() + doc.arena.size()
                                      : doc.source.data() + doc.source.size();
  keys_.push_back(Key{leadingBytes(doc.text(key), bufferEnd), narrow(doc.nodes.size() - 1)});
  skipWhitespace();
  if (p_ == end_ || *p_ != ':') return false;
  ++p_;
  return true;
}

bool Reader::readString() {
  ++p_;  // The opening quotation mark.
  const char* const start = p_;
  // Most strings have neither escapes nor invalid UTF-8 and stay where they are; many
  // need no escapes when written either, which saves the writer a second look.
  bool escapeFree = true;
  for (;;) {
    if (end_ - p_ >= blockSize) {
      const std::uint32_t special = stringSpecials(p_);
      if (special == 0) {
        p_ += blockSize;
        continue;
      }
      p_ += firstFlagged(special);
    } else {
      while (p_ != end_ && !isStringSpecial(static_cast<unsigned char>(*p_))) ++p_;
      if (p_ == end_) return false;
    }
    const auto b = static_cast<unsigned char>(*p_);
    if (b == '"') break;
    if (b == '<' || b == '>' || b == '&') {
      escapeFree = false;
      ++p_;
    } else if (b >= 0x80) {
      const std::size_t n = utf8SequenceLength(p_, end_);
      if (n == 0) return readStringSlow(start);
      if (n == 3 && isLineOrParagraphSeparator(p_)) escapeFree = false;
      p_ += n;
    } else if (b == '\\') {
      return readStringSlow(start);
    } else {
      return false;  // A control character.
    }
  }
  Node node = stringNode(false, static_cast<std::size_t>(start - doc_->source.data()),
                         static_cast<std::size_t>(p_ - start));
  node.escapeFree = escapeFree;
  doc_->nodes.push_back(node);
  ++p_;  // The closing quotation mark.
  return true;
}

bool Reader::readStringSlow(const char* start) {
  std::string& arena = doc_->arena;
  const std::size_t offset = arena.size();
  const char* run = start;  // Bytes that the text takes over as they stand, not yet copied.
  for (;;) {
    if (end_ - p_ >= blockSize) {
      const std::uint32_t special = stringSpecials(p_);
      if (special == 0) {
        p_ += blockSize;
        continue;
      }
      p_ += firstFlagged(special);
    } else {
      while (p_ != end_ && !isStringSpecial(static_cast<unsigned char>(*p_))) ++p_;
      if (p_ == end_) return false;
    }
    const auto b = static_cast<unsigned char>(*p_);
    if (b == '<' || b == '>' || b == '&') {
      ++p_;
      continue;
    }
    if (b >= 0x80) {
      if (const std::size_t n = utf8SequenceLength(p_, end_); n != 0) {
        p_ += n;
        continue;
      }
      arena.append(run, p_);
      arena.append(replacementCharacter);
      run = ++p_;
      continue;
    }
    arena.append(run, p_);
    if (b == '"') break;
    if (b != '\\' || !readEscape()) return false;
    run = p_;
  }
  ++p_;  // The closing quotation mark.
  doc_->nodes.push_back(stringNode(true, offset, arena.size() - offset));
  return true;
}

bool Reader::readEscape() {
  ++p_;  // The backslash.
  if (p_ == end_) return false;
  std::string& arena = doc_->arena;
  const char c = *p_++;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      arena.push_back(c);
      return true;
    case 'b':
      arena.push_back('\b');
      return true;
    case 'f':
      arena.push_back('\f');
      return true;
    case 'n':
      arena.push_back('\n');
      return true;
    case 'r':
      arena.push_back('\r');
      return true;
    case 't':
      arena.push_back('\t');
      return true;
    case 'u':
      break;
    default:
      return false;
  }

  char32_t unit = 0;
  if (!readHex4(p_, &unit)) return false;
  p_ += 4;
  const bool high = unit >= 0xD800 && unit <= 0xDBFF;
  const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
  if (!high && !low) {
    appendUTF8(unit, &arena);
    return true;
  }
  // A high surrogate pairs only with a low one escaped right after it; anything else
  // after it is read on its own, and it stands alone.
  char32_t next = 0;
  if (high && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && readHex4(p_ + 2, &next) &&
      next >= 0xDC00 && next <= 0xDFFF) {
    p_ += 6;
    appendUTF8(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00), &arena);
    return true;
  }
  arena.append(replacementCharacter);
  return true;
}

bool Reader::readHex4(const char* p, char32_t* unit) const {
  if (end_ - p < 4) return false;
  char32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    char32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<char32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<char32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<char32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    value = value << 4 | digit;
  }
  *unit = value;
  return true;
}

bool Reader::readLiteral(std::string_view word, Kind kind) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() ||
      std::memcmp(p_, word.data(), word.size()) != 0) {
    return false;
  }
  p_ += word.size();
  Node node;
  node.kind = kind;
  doc_->nodes.push_back(node);
  return true;
}

bool Reader::readNumberValue() {
  Number number;
  const char* end = readNumber(p_, end_, &number);
  if (end == nullptr) return false;
  p_ = end;
  Node node;
  if (number.decimal) {
    node.kind = Kind::Decimal;
    node.size = std::bit_cast<std::uint32_t>(static_cast<std::int32_t>(number.power));
    node.data = number.digits | (number.negative ? Node::decimalSignBit : 0);
  } else {
    node.kind = Kind::Number;
    node.data = std::bit_cast<std::uint64_t>(number.value);
  }
  doc_->nodes.push_back(node);
  return true;
}

}  // namespace kvd::cmd::json
