#include "kvd/json/reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "kvd/coding/coding.h"
#include "kvd/json/escape.h"
#include "kvd/json/key_order.h"
#include "kvd/json/number.h"
#include "kvd/json/scan.h"

namespace kvd::json {
namespace {

std::uint32_t narrow(std::size_t n) { return static_cast<std::uint32_t>(n); }

Node stringNode(bool decoded, std::size_t offset, std::size_t size) {
  Node node;
  node.kind = Kind::String;
  node.decoded = decoded;
  node.SetSize(size);
  node.data = narrow(offset);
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
  constexpr std::size_t leadSize = sizeof(std::uint64_t);
  const std::size_t n = std::min(key.size(), leadSize);
  if (n == 0) return 0;
  std::uint64_t lead = 0;
  if (bufferEnd - key.data() >= static_cast<std::ptrdiff_t>(leadSize)) {
    lead = coding::DecodeBigEndian64(key.data());
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      lead |= std::uint64_t{static_cast<unsigned char>(key[i])} << (56 - 8 * i);
    }
  }
  return lead & (~std::uint64_t{0} << (8 * (leadSize - n)));
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// The end of the escape whose backslash comes just before p, or nullptr when no escape
// starts there: what DecodeEscape accepts, without its character.
const char* skipEscape(const char* p, const char* end) {
  if (p == end) return nullptr;
  switch (*p) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return p + 1;
    case 'u':
      if (end - p < 5 || !isHexDigit(p[1]) || !isHexDigit(p[2]) || !isHexDigit(p[3]) || !isHexDigit(p[4])) {
        return nullptr;
      }
      return p + 5;
    default:
      return nullptr;
  }
}

}  // namespace

// Most strings are short plain ASCII and end within the first block: those are read
// here, inline, and all others by readStringLong.
template <bool build, bool key>
inline const char* Reader::readString(const char* p) {
  if constexpr (!build) return skipString(p + 1);
  const char* const start = p + 1;  // After the opening quotation mark.
  if (end_ - start >= blockSize) {
    const std::uint32_t special = StringSpecials(start);
    if (special != 0) {
      const int length = FirstFlagged(special);
      if (start[length] == '"') {
        Node node =
            stringNode(false, static_cast<std::size_t>(start - doc_->source.data()), static_cast<std::size_t>(length));
        node.escapeFree = true;
        doc_->nodes.push_back(node);
        return start + length + 1;
      }
    }
  }
  return readStringLong(p, key);
}

// Inline, so that the word's length is known where it is compared.
template <bool build>
inline const char* Reader::readLiteral(const char* p, std::string_view word, Kind kind) {
  if (static_cast<std::size_t>(end_ - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) {
    return nullptr;
  }
  if constexpr (build) {
    Node node;
    node.kind = kind;
    doc_->nodes.push_back(node);
  }
  return p + word.size();
}

bool Reader::Read(std::string_view text, int maxDepth, Document* doc) {
  if (text.size() > maxTextSize) return false;
  doc->Clear();
  doc->source = text;
  // Room for as much as the text can hold: a value takes two bytes at least ("0,"), a
  // key four ("":0,), and decoding grows a string by at most three times its invalid
  // bytes. Room reserved and not used costs no memory until it is touched, while growing
  // would copy the whole and, for a moment, hold it twice.
  doc->nodes.reserve(text.size() / 2 + 1);
  doc->members.reserve(text.size() / 4 + 1);
  doc->arena.reserve(text.size());
  doc_ = doc;
  return read<Pass::Build>(text, maxDepth);
}

bool Reader::Validate(std::string_view text, int maxDepth) {
  if (text.size() > maxTextSize) return false;
  doc_ = nullptr;
  return read<Pass::Check>(text, maxDepth);
}

bool Reader::Validate(std::string_view text, int maxDepth, ValueEnds* ends) {
  if (text.size() > maxTextSize) return false;
  doc_ = nullptr;
  ends_ = ends;
  ends->Clear();
  // Every marked value holds a key, a colon and its brackets of its own.
  ends->spans_.reserve(text.size() / 5 + 1);
  return read<Pass::Mark>(text, maxDepth);
}

std::uint32_t ValueEnds::EndOf(std::uint32_t start) const {
  const auto it = std::lower_bound(spans_.begin(), spans_.end(), start,
                                   [](const Span& s, std::uint32_t at) { return s.Start() < at; });
  return it != spans_.end() && it->Start() == start ? it->End() : 0;
}

template <Reader::Pass pass>
bool Reader::read(std::string_view text, int maxDepth) {
  constexpr bool build = pass == Pass::Build;
  begin_ = text.data();
  end_ = text.data() + text.size();
  const auto depthLimit = static_cast<std::size_t>(maxDepth);
  frames_.clear();
  keys_.clear();

  const char* p = text.data();
  for (;;) {
    // A value is due: a scalar, or the opening of a container whose first element or
    // member is due next.
    p = skipWhitespace(p);
    if (p == end_) return false;
    const char c = *p;
    if (c == '{' || c == '[') {
      if (frames_.size() >= depthLimit) return false;
      const bool object = c == '{';
      if constexpr (build) {
        frames_.push_back(Frame{narrow(doc_->nodes.size()), narrow(keys_.size()), object});
        Node node;
        node.kind = object ? Kind::Object : Kind::Array;
        doc_->nodes.push_back(node);
      } else if (pass == Pass::Mark && !frames_.empty() && frames_.back().object) {
        ends_->spans_.push_back(ValueEnds::Span(narrow(static_cast<std::size_t>(p - begin_))));
        frames_.push_back(Frame{narrow(ends_->spans_.size()), 0, object});
      } else {
        frames_.push_back(Frame{0, 0, object});
      }
      p = skipWhitespace(p + 1);
      if (p != end_ && *p == (object ? '}' : ']')) {
        ++p;
        closeContainer<pass>(p);
      } else {
        if (object && (p = readKey<build>(p)) == nullptr) return false;
        continue;
      }
    } else {
      switch (c) {
        case '"':
          p = readString<build>(p);
          break;
        case 't':
          p = readLiteral<build>(p, "true", Kind::True);
          break;
        case 'f':
          p = readLiteral<build>(p, "false", Kind::False);
          break;
        case 'n':
          p = readLiteral<build>(p, "null", Kind::Null);
          break;
        default:
          p = readNumberValue<build>(p);
      }
      if (p == nullptr) return false;
    }

    // A value is complete: the containers around it go on or close.
    for (;;) {
      p = skipWhitespace(p);
      if (frames_.empty()) return p == end_;
      if (p == end_) return false;
      const bool object = frames_.back().object;
      const char d = *p++;
      if (d == ',') {
        if (object && (p = readKey<build>(p)) == nullptr) return false;
        break;
      }
      if (d != (object ? '}' : ']')) return false;
      closeContainer<pass>(p);
    }
  }
}

template <Reader::Pass pass>
void Reader::closeContainer(const char* after) {
  const Frame frame = frames_.back();
  frames_.pop_back();
  if constexpr (pass == Pass::Mark) {
    if (frame.node != 0) {
      std::vector<ValueEnds::Span>& spans = ends_->spans_;
      ValueEnds::Span& span = spans[frame.node - 1];
      const auto end = narrow(static_cast<std::size_t>(after - begin_));
      // Values nested in a small one are smaller still and were dropped as they closed,
      // so a small one is the last span.
      if (end - span.Start() < ValueEnds::minSize) {
        spans.pop_back();
      } else {
        span.SetEnd(end);
      }
    }
  }
  if constexpr (pass != Pass::Build) return;
  Document& doc = *doc_;
  const auto end = narrow(doc.nodes.size());
  Node& node = doc.nodes[frame.node];
  if (!frame.object) {
    node.data = end;
    return;
  }
  const std::size_t count = keys_.size() - frame.firstKey;
  if (count == 0) return;
  doc.members.push_back(end);
  const auto memberBase = narrow(doc.members.size());
  doc.members.resize(memberBase + count);
  const std::uint32_t placed = placeKeys(keys_.data() + frame.firstKey, count, doc.members.data() + memberBase);
  doc.members.resize(memberBase + placed);
  keys_.resize(frame.firstKey);
  node.SetSize(placed);
  node.data = memberBase;
}

std::uint32_t Reader::placeKeys(Key* first, std::size_t count, std::uint32_t* members) {
  KeyOrder* held = nullptr;
  if (count <= maxOrderedKeys) {
    held = &orders_[(count * 31 + (first->lead >> 56)) % keyOrders];
    // Leads that rise strictly in the order held are keys in byte order, none repeated:
    // that order is the one sorting would give.
    if (held->count == count) {
      const std::uint8_t* const places = held->places;
      std::size_t i = 1;
      while (i != count && first[places[i - 1]].lead < first[places[i]].lead) ++i;
      if (i == count) {
        for (i = 0; i != count; ++i) members[i] = first[places[i]].node;
        return narrow(count);
      }
    }
    for (std::size_t i = 0; i != count; ++i) first[i].place = narrow(i);
  }
  // Order the keys by their decoded bytes; among equal keys the last one written stays,
  // and the node index (payload order) tells which that is.
  const Document& doc = *doc_;
  const auto before = [&doc](const Key& a, const Key& b) {
    if (a.lead != b.lead) return a.lead < b.lead;
    const int order = doc.Text(doc.nodes[a.node]).compare(doc.Text(doc.nodes[b.node]));
    return order != 0 ? order < 0 : a.node < b.node;
  };
  Key* const last = first + count;
  SortKeys(first, last, before);
  const auto sameKey = [&doc](const Key& a, const Key& b) {
    return a.lead == b.lead && doc.Text(doc.nodes[a.node]) == doc.Text(doc.nodes[b.node]);
  };
  std::uint32_t* out = members;
  for (const Key* it = first; it != last; ++it) {
    if (it + 1 != last && sameKey(*it, *(it + 1))) continue;
    *out++ = it->node;
  }
  if (held != nullptr) {
    held->count = static_cast<std::uint8_t>(count);
    for (std::size_t i = 0; i != count && i != maxOrderedKeys; ++i) {
      held->places[i] = static_cast<std::uint8_t>(first[i].place);
    }
  }
  return narrow(static_cast<std::size_t>(out - members));
}

// Inline: objects are mostly keys, and a call for each costs more than reading most.
template <bool build>
[[gnu::always_inline]] inline const char* Reader::readKey(const char* p) {
  p = skipWhitespace(p);
  if (p == end_ || *p != '"') return nullptr;
  p = readString<build, true>(p);
  if (p == nullptr) return nullptr;
  // Keys are kept only to place the members of a document that is built.
  if constexpr (build) {
    const Document& doc = *doc_;
    const Node& key = doc.nodes.back();
    const char* bufferEnd = key.decoded ? doc.arena.data() + doc.arena.size() : end_;
    keys_.push_back(Key{leadingBytes(doc.Text(key), bufferEnd), narrow(doc.nodes.size() - 1), 0});
  }
  p = skipWhitespace(p);
  if (p == end_ || *p != ':') return nullptr;
  return p + 1;
}

inline const char* Reader::nextStringSpecial(const char* p) const {
  while (end_ - p >= blockSize) {
    const std::uint32_t special = StringSpecials(p);
    if (special != 0) return p + FirstFlagged(special);
    p += blockSize;
  }
  while (p != end_ && !IsStringSpecial(static_cast<unsigned char>(*p))) ++p;
  return p == end_ ? nullptr : p;
}

const char* Reader::readStringLong(const char* p, bool key) {
  const char* const start = ++p;  // After the opening quotation mark.
  // Most strings have neither escapes nor invalid UTF-8; many need no escapes when
  // written either, which saves the writer a second look. The others are decoded when
  // they are keys, whose order depends on their decoded text, and otherwise left to be
  // decoded as they are written, which costs no memory of their own.
  bool escapeFree = true;
  const auto keptAsTheyStand = [this, start, key](const char* at) {
    if (key) return readStringSlow(start, at);
    const char* const after = skipString(at);
    if (after == nullptr) return after;
    doc_->nodes.push_back(stringNode(false, static_cast<std::size_t>(start - doc_->source.data()),
                                     static_cast<std::size_t>(after - 1 - start)));
    return after;
  };
  for (;;) {
    p = nextStringSpecial(p);
    if (p == nullptr) return nullptr;
    const auto b = static_cast<unsigned char>(*p);
    if (b == '"') break;
    if (b == '<' || b == '>' || b == '&') {
      escapeFree = false;
      ++p;
    } else if (b >= 0x80) {
      const std::size_t n = coding::UTF8Length(p, end_);
      if (n == 0) return keptAsTheyStand(p);
      if (n == 3 && isLineOrParagraphSeparator(p)) escapeFree = false;
      p += n;
    } else if (b == '\\') {
      return keptAsTheyStand(p);
    } else {
      return nullptr;  // A control character.
    }
  }
  Node node =
      stringNode(false, static_cast<std::size_t>(start - doc_->source.data()), static_cast<std::size_t>(p - start));
  node.escapeFree = escapeFree;
  doc_->nodes.push_back(node);
  return p + 1;
}

const char* Reader::readStringSlow(const char* start, const char* p) {
  std::string& arena = doc_->arena;
  const std::size_t offset = arena.size();
  arena.append(start, p);
  // The decoded text is written straight into the arena, which is kept sized ahead of
  // `out` and cut down to the text at the end. Room for two blocks is made before each
  // block of plain bytes: fewer than a block of them are kept, so a block's room is left
  // for the step at the special byte, which adds at most four bytes. The room grows with
  // the text, not with the arena, whose zero-filling would otherwise be paid again for
  // each string of a big document.
  char* out = arena.data() + arena.size();
  char* limit = out;
  const auto makeRoom = [&arena, &limit, offset](char* at) {
    if (limit - at >= 2 * blockSize) return at;
    const auto used = static_cast<std::size_t>(at - arena.data());
    arena.resize(used + 2 * blockSize + (used - offset) / 4 + 64);
    limit = arena.data() + arena.size();
    return arena.data() + used;
  };
  // Held in a local, which stores through `out` cannot change, rather than reloaded.
  const char* const end = end_;
  for (;;) {
    if (!CopyPlain(&p, end, &out, makeRoom)) return nullptr;
    const auto b = static_cast<unsigned char>(*p);
    if (b == '"') break;
    if (b == '\\') {
      if ((p = DecodeEscape(p + 1, end_, &out)) == nullptr) return nullptr;
    } else if (b < 0x20) {
      return nullptr;
    } else if (b < 0x80) {
      *out++ = *p++;  // < > &, which only the writer minds.
    } else if (const std::size_t n = coding::UTF8Length(p, end); n != 0) {
      std::memcpy(out, p, n);
      out += n;
      p += n;
    } else {
      out = coding::EncodeBytes(out, coding::replacementCharacter);
      ++p;
    }
  }
  arena.resize(static_cast<std::size_t>(out - arena.data()));
  doc_->nodes.push_back(stringNode(true, offset, arena.size() - offset));
  return p + 1;
}

const char* Reader::skipString(const char* p) {
  for (;;) {
    p = nextStringSpecial(p);
    if (p == nullptr) return nullptr;
    const auto b = static_cast<unsigned char>(*p);
    if (b == '"') return p + 1;
    if (b == '\\') {
      // Only the form of the escape can be wrong: a surrogate of any kind decodes to a
      // character, alone or paired.
      if ((p = skipEscape(p + 1, end_)) == nullptr) return nullptr;
    } else if (b < 0x20) {
      return nullptr;
    } else {
      // Invalid UTF-8 is no breach, and no byte of a multi-byte sequence is a quotation
      // mark or a backslash: such bytes pass one at a time.
      ++p;
    }
  }
}

template <bool build>
const char* Reader::readNumberValue(const char* p) {
  if constexpr (!build) return CheckNumber(p, end_);
  Document& doc = *doc_;
  Node node;
  const auto asWritten = [&node, &doc, p](const char* end) {
    node.kind = Kind::NumberText;
    node.SetSize(static_cast<std::size_t>(end - p));
    node.data = narrow(static_cast<std::size_t>(p - doc.source.data()));
  };
  if (const char* end = ScanNumberAsWritten(p, end_); end != nullptr) {
    asWritten(end);
    doc.nodes.push_back(node);
    return end;
  }
  Number number;
  const char* end = ReadNumber(p, end_, &number);
  if (end == nullptr) return nullptr;
  if (number.asWritten) {
    asWritten(end);
  } else {
    node.kind = number.decimal ? Kind::Decimal : Kind::Number;
    node.data = narrow(doc.numbers.size());
    if (number.decimal) {
      doc.numbers.push_back(number.digits | (number.negative ? Document::decimalSignBit : 0));
      doc.numbers.push_back(std::bit_cast<std::uint64_t>(std::int64_t{number.power}));
    } else {
      doc.numbers.push_back(std::bit_cast<std::uint64_t>(number.value));
    }
  }
  doc.nodes.push_back(node);
  return end;
}

}  // namespace kvd::json
