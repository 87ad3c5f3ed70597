#include "kvd/json/writer.h"

#include <algorithm>
#include <cstring>

#include "kvd/coding/coding.h"
#include "kvd/json/escape.h"
#include "kvd/json/key_order.h"
#include "kvd/json/number.h"
#include "kvd/json/scan.h"

namespace kvd::json {
namespace {

// Room for what a line holds besides its indentation, a key and a string: a comma, a
// line feed, the colon and blank after a key, a number or a literal.
constexpr std::size_t lineRoom = 4 + maxNumberLength;

// Copies n bytes from `from`, in a buffer that ends at fromEnd, to `to`, which has room
// for blockSize bytes at least; returns the end of the copy. Most runs are short and go
// as one block when the source has a block to give.
char* copyShort(char* to, const char* from, std::size_t n, const char* fromEnd) {
  if (n <= blockSize && fromEnd - from >= blockSize) {
    std::memcpy(to, from, blockSize);
  } else {
    std::memcpy(to, from, n);
  }
  return to + n;
}

// Writes the indentation of `depth` levels, where there is room for it and for blockSize
// bytes at least; returns its end.
char* indent(char* out, std::size_t depth) {
  static constexpr char blanks[blockSize + 1] = "                ";
  const std::size_t n = 2 * depth;
  if (n <= blockSize) {
    std::memcpy(out, blanks, blockSize);
  } else {
    std::memset(out, ' ', n);
  }
  return out + n;
}

// The text has been checked, so what follows here needs no bounds: every string is
// closed, and every value is followed by a bracket at least.
const char* skipWhitespace(const char* p) {
  while (static_cast<unsigned char>(*p) <= ' ' && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  return p;
}

// The first byte at or after p that plain string text cannot hold. Inlined into each of
// its few callers, where most strings end within the first block.
[[gnu::always_inline]] inline const char* nextSpecial(const char* p, const char* end) {
  while (end - p >= blockSize) {
    const std::uint32_t special = StringSpecials(p);
    if (special != 0) return p + FirstFlagged(special);
    p += blockSize;
  }
  while (!IsStringSpecial(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// The position of the closing quotation mark of the string that p is inside of, from a
// byte that is not part of an escape.
[[gnu::always_inline]] inline const char* closingQuote(const char* p, const char* end) {
  for (;;) {
    p = nextSpecial(p, end);
    if (*p == '"') return p;
    p += *p == '\\' ? 2 : 1;
  }
}

// The decoded bytes of a key one at a time, for the keys whose order their text as it
// stands does not give.
class DecodedBytes {
 public:
  explicit DecodedBytes(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The next byte, or -1 after the last.
  int Next() {
    if (at_ == have_) {
      if (p_ == end_) return -1;
      char* out = bytes_;
      const auto b = static_cast<unsigned char>(*p_);
      if (b == '\\') {
        p_ = DecodeEscape(p_ + 1, end_, &out);
      } else if (b < 0x80) {
        *out++ = *p_++;
      } else if (const std::size_t n = coding::UTF8Length(p_, end_); n != 0) {
        out = coding::EncodeBytes(out, std::string_view(p_, n));
        p_ += n;
      } else {
        out = coding::EncodeBytes(out, coding::replacementCharacter);
        ++p_;
      }
      have_ = static_cast<int>(out - bytes_);
      at_ = 0;
    }
    return static_cast<unsigned char>(bytes_[at_++]);
  }

 private:
  const char* p_;
  const char* end_;
  char bytes_[coding::maxUtF8Length];
  int have_ = 0;
  int at_ = 0;
};

}  // namespace

// Inline: most strings are copied whole, which is not worth a call.
inline char* Writer::writeString(char* out, const Node& node) {
  const std::string_view text = doc_->Text(node);
  out = Room(out, text.size() + 2);
  if (node.escapeFree) {
    const std::string_view source = doc_->source;
    return copyShort(out, text.data() - 1, text.size() + 2, source.data() + source.size());
  }
  const auto more = [this](char* at, std::size_t n) { return Room(at, n); };
  return node.decoded ? WriteQuoted<StringText::Decoded, Escapes::Markup>(out, text, more)
                      : WriteQuoted<StringText::Source, Escapes::Markup>(out, text, more);
}

bool Writer::Write(const Document& doc, const TextOut& out) {
  doc_ = &doc;
  char* o = Start(out, lineRoom);
  frames_.clear();

  const Node* const nodes = doc.nodes.data();
  const std::uint32_t* const members = doc.members.data();
  const char* const sourceEnd = doc.source.data() + doc.source.size();
  // The innermost open container is kept here, the ones around it in frames_.
  Frame frame{0, 0, false, 0};
  std::size_t depth = 0;
  std::uint32_t index = 0;  // The value to write next; there is room for a line.
  for (;;) {
    const Node& node = nodes[index];
    switch (node.kind) {
      case Kind::Null:
        o = coding::EncodeBytes(o, "null");
        break;
      case Kind::False:
        o = coding::EncodeBytes(o, "false");
        break;
      case Kind::True:
        o = coding::EncodeBytes(o, "true");
        break;
      case Kind::Number:
        o = WriteNumber(doc.Number(node), o);
        break;
      case Kind::Decimal:
        o = WriteDecimal(doc.DecimalNegative(node), doc.DecimalDigits(node), doc.DecimalPower(node), o);
        break;
      case Kind::NumberText:
        o = copyShort(o, doc.source.data() + node.data, node.size, sourceEnd);
        break;
      case Kind::String:
        o = writeString(o, node);
        break;
      case Kind::Array:
        if (node.data == index + 1) {
          o = coding::EncodeBytes(o, "[]");
        } else {
          frames_.push_back(frame);
          frame = Frame{index + 1, node.data, false, '['};
          ++depth;
        }
        break;
      case Kind::Object:
        if (node.size == 0) {
          o = coding::EncodeBytes(o, "{}");
        } else {
          const std::uint32_t first = node.data;
          frames_.push_back(frame);
          frame = Frame{first, first + node.size, true, '{'};
          ++depth;
        }
        break;
    }

    // The value is written: the containers around it go on or close.
    if (Stopped()) return false;
    for (;;) {
      if (depth == 0) return HandOver(o);
      if (frame.cursor == frame.stop) {
        o = Room(o, 2 * depth + 2);
        *o++ = '\n';
        o = indent(o, depth - 1);
        *o++ = frame.object ? '}' : ']';
        frame = frames_.back();
        frames_.pop_back();
        --depth;
        continue;
      }
      o = Room(o, 2 * depth + lineRoom);
      *o++ = frame.separator;
      frame.separator = ',';
      *o++ = '\n';
      o = indent(o, depth);
      if (frame.object) {
        const std::uint32_t key = members[frame.cursor++];
        o = writeString(o, nodes[key]);
        o = Room(o, lineRoom);
        o = coding::EncodeBytes(o, ": ");
        index = key + 1;
      } else {
        index = frame.cursor;
        frame.cursor = doc.Next(index);
      }
      break;
    }
  }
}

std::string_view SourceWriter::keyText(Key key) const {
  const char* const start = begin_ + (key.where & offsetMask);
  const std::uint32_t length = (key.where >> offsetBits) & longKey;
  if (length < longKey) return {start, length};
  return {start, static_cast<std::size_t>(closingQuote(start, end_) - start)};
}

int SourceWriter::compareKeys(Key a, Key b) const {
  const std::string_view x = keyText(a);
  const std::string_view y = keyText(b);
  if (((a.where | b.where) & decodeBit) == 0) return x.compare(y);
  DecodedBytes da(x);
  DecodedBytes db(y);
  for (;;) {
    const int c = da.Next();
    const int d = db.Next();
    if (c != d || c < 0) return c - d;
  }
}

void SourceWriter::sortKeys(Key* first, Key* last) const {
  // Among equal keys the last one written stays, and the offset (text order) tells which
  // that is.
  const auto before = [this](Key a, Key b) {
    if (a.lead != b.lead) return a.lead < b.lead;
    const int order = compareKeys(a, b);
    return order != 0 ? order < 0 : (a.where & offsetMask) < (b.where & offsetMask);
  };
  SortKeys(first, last, before);
}

SourceWriter::Key SourceWriter::keyAt(const char* start, const char* quote, bool decode) const {
  const auto length = static_cast<std::size_t>(quote - start);
  Key key{0, static_cast<std::uint32_t>(start - begin_) |
                 static_cast<std::uint32_t>(std::min<std::size_t>(length, longKey)) << offsetBits |
                 (decode ? decodeBit : 0)};
  // The lead is the first four bytes of the decoded key; a plain key's are its own, and
  // four bytes can be read from its start whatever its length: a colon and a value and a
  // closing brace follow it.
  if (!decode) {
    const std::uint32_t lead = coding::DecodeBigEndian32(start);
    key.lead = length >= 4 ? lead : length == 0 ? 0 : lead & ~(~std::uint32_t{0} >> (8 * length));
    return key;
  }
  unsigned char lead[4] = {};
  {
    DecodedBytes bytes({start, length});
    for (unsigned char& b : lead) {
      const int c = bytes.Next();
      if (c < 0) break;
      b = static_cast<unsigned char>(c);
    }
  }
  key.lead = std::uint32_t{lead[0]} << 24 | std::uint32_t{lead[1]} << 16 | std::uint32_t{lead[2]} << 8 | lead[3];
  return key;
}

const char* SourceWriter::skipContainer(const char* p) const {
  int depth = 0;
  for (;;) {
    const char c = *p++;
    if (c == '"') {
      p = closingQuote(p, end_) + 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return p;
    }
  }
}

const char* SourceWriter::skipValue(const char* p) const {
  switch (*p) {
    case '"':
      return closingQuote(p + 1, end_) + 1;
    case '{':
    case '[':
      // A larger value ends where the check marked; a smaller one holds no marked value
      // and is read through.
      if (const std::uint32_t end = ends_->EndOf(static_cast<std::uint32_t>(p - begin_)); end != 0) {
        return begin_ + end;
      }
      return skipContainer(p);
    case 't':
    case 'n':
      return p + 4;
    case 'f':
      return p + 5;
    default:
      for (;;) {
        const char c = *p;
        if ((c < '0' || c > '9') && c != '-' && c != '+' && c != '.' && c != 'e' && c != 'E') return p;
        ++p;
      }
  }
}

std::uint32_t SourceWriter::gatherKeys(std::uint32_t at) {
  const char* p = skipWhitespace(begin_ + at + 1);
  if (*p == '}') return static_cast<std::uint32_t>(p + 1 - begin_);
  const std::size_t base = keys_.size();
  // The key before, whose value a key written again right after it replaces.
  std::string_view previous;
  constexpr std::size_t minCompact = 4096;
  std::size_t compactAt = minCompact;
  for (;;) {
    const char* const start = p + 1;
    const char* q = start;
    bool decode = false;
    for (;;) {
      q = nextSpecial(q, end_);
      const auto b = static_cast<unsigned char>(*q);
      if (b == '"') break;
      if (b == '\\') {
        decode = true;
        q += 2;
      } else if (b >= 0x80) {
        const std::size_t n = coding::UTF8Length(q, end_);
        decode = decode || n == 0;
        q += n == 0 ? 1 : n;
      } else {
        ++q;
      }
    }
    const Key key = keyAt(start, q, decode);
    const std::string_view text(start, static_cast<std::size_t>(q - start));
    if (keys_.size() > base && text == previous) {
      keys_.back() = key;
    } else {
      keys_.push_back(key);
      // Keys repeated further apart are dropped now and then, so that an object of a
      // few keys written over and over holds few; each time after twice as many as were
      // kept, which costs distinct keys a sorting of twice their number at most.
      if (keys_.size() - base >= compactAt) {
        sortAndDropRepeated(base);
        compactAt = std::max(minCompact, 2 * (keys_.size() - base));
      }
    }
    previous = text;
    p = skipWhitespace(skipWhitespace(q + 1) + 1);  // Past the colon.
    p = skipWhitespace(skipValue(p));
    if (*p == '}') break;
    p = skipWhitespace(p + 1);
  }

  sortAndDropRepeated(base);
  return static_cast<std::uint32_t>(p + 1 - begin_);
}

void SourceWriter::sortAndDropRepeated(std::size_t base) {
  Key* const first = keys_.data() + base;
  Key* const last = keys_.data() + keys_.size();
  sortKeys(first, last);
  // Of equal keys the last one written, which sorts last, stays.
  Key* kept = first;
  for (Key* it = first; it != last; ++it) {
    if (it + 1 != last && it->lead == (it + 1)->lead && compareKeys(*it, *(it + 1)) == 0) continue;
    *kept++ = *it;
  }
  keys_.resize(static_cast<std::size_t>(kept - keys_.data()));
}

// Inline: most strings are copied whole, which is not worth a call.
inline char* SourceWriter::writeString(char* out, const char** p) {
  const char* const quote = *p;
  const char* q = nextSpecial(quote + 1, end_);
  if (*q == '"') {
    // Nothing to escape: the text from quotation mark to quotation mark is the written form.
    const auto n = static_cast<std::size_t>(q + 1 - quote);
    out = Room(out, n);
    *p = q + 1;
    return copyShort(out, quote, n, end_);
  }
  const char* const close = closingQuote(q, end_);
  const std::string_view text(quote + 1, static_cast<std::size_t>(close - quote - 1));
  out = Room(out, text.size() + 2);
  *p = close + 1;
  return WriteQuoted<StringText::Source, Escapes::Markup>(out, text,
                                                          [this](char* at, std::size_t n) { return Room(at, n); });
}

inline char* SourceWriter::writeNumber(char* out, const char** p) {
  const char* const first = *p;
  if (const char* end = ScanNumberAsWritten(first, end_); end != nullptr) {
    *p = end;
    return copyShort(out, first, static_cast<std::size_t>(end - first), end_);
  }
  Number number;
  const char* const end = ReadNumber(first, end_, &number);
  *p = end;
  if (number.asWritten) return copyShort(out, first, static_cast<std::size_t>(end - first), end_);
  if (number.decimal) return WriteDecimal(number.negative, number.digits, number.power, out);
  return WriteNumber(number.value, out);
}

bool SourceWriter::Write(std::string_view text, const ValueEnds& ends, const TextOut& out) {
  begin_ = text.data();
  end_ = text.data() + text.size();
  ends_ = &ends;
  char* o = Start(out, lineRoom);
  frames_.clear();
  keys_.clear();
  // Room for as many keys as the text can hold, each of four bytes at least ("":0,):
  // room reserved and not used costs no memory until it is touched, while growing would
  // copy the keys and, for a moment, hold them twice.
  keys_.reserve(text.size() / 4 + 1);

  // The innermost open container is kept here, the ones around it in frames_.
  Frame frame{0, 0, 0, 0, false, 0};
  std::size_t depth = 0;
  const char* p = begin_;  // The value to write next; there is room for a line.
  for (;;) {
    switch (*p) {
      case 'n':
        o = coding::EncodeBytes(o, "null");
        p += 4;
        break;
      case 'f':
        o = coding::EncodeBytes(o, "false");
        p += 5;
        break;
      case 't':
        o = coding::EncodeBytes(o, "true");
        p += 4;
        break;
      case '"':
        o = writeString(o, &p);
        break;
      case '[': {
        const char* const first = skipWhitespace(p + 1);
        if (*first == ']') {
          o = coding::EncodeBytes(o, "[]");
          p = first + 1;
        } else {
          frames_.push_back(frame);
          frame = Frame{static_cast<std::uint32_t>(first - begin_), 0, 0, 0, false, '['};
          ++depth;
        }
        break;
      }
      case '{': {
        const auto first = static_cast<std::uint32_t>(keys_.size());
        const std::uint32_t end = gatherKeys(static_cast<std::uint32_t>(p - begin_));
        if (keys_.size() == first) {
          o = coding::EncodeBytes(o, "{}");
          p = begin_ + end;
        } else {
          frames_.push_back(frame);
          frame = Frame{first, static_cast<std::uint32_t>(keys_.size()), end, first, true, '{'};
          ++depth;
        }
        break;
      }
      default:
        o = writeNumber(o, &p);
    }

    // The value is written, and p is after it: the containers around it go on or close.
    if (Stopped()) return false;
    for (;;) {
      if (depth == 0) return HandOver(o);
      bool more = false;
      if (frame.object) {
        more = frame.cursor != frame.stop;
      } else if (frame.separator == '[') {
        more = true;
        p = begin_ + frame.cursor;
      } else {
        p = skipWhitespace(p);
        more = *p == ',';
        ++p;  // Past the comma or the closing bracket, after which the text may end.
        if (more) p = skipWhitespace(p);
      }
      if (!more) {
        o = Room(o, 2 * depth + 2);
        *o++ = '\n';
        o = indent(o, depth - 1);
        *o++ = frame.object ? '}' : ']';
        if (frame.object) {
          keys_.resize(frame.first);
          p = begin_ + frame.end;
        }
        frame = frames_.back();
        frames_.pop_back();
        --depth;
        continue;
      }
      o = Room(o, 2 * depth + lineRoom);
      *o++ = frame.separator;
      frame.separator = ',';
      *o++ = '\n';
      o = indent(o, depth);
      if (frame.object) {
        const Key key = keys_[frame.cursor++];
        p = begin_ + (key.where & offsetMask) - 1;
        o = writeString(o, &p);
        o = Room(o, lineRoom);
        o = coding::EncodeBytes(o, ": ");
        p = skipWhitespace(skipWhitespace(p) + 1);
      }
      break;
    }
  }
}

char* IndentedText::makeRoom(char* out, std::size_t n) {
  char* const begin = buffer_.get();
  auto used = static_cast<std::size_t>(out - begin);
  if (used >= chunkSize) {
    HandOver(out);
    used = 0;
    if (capacity_ >= n) return begin;
  }
  // Most documents are small, and the buffer grows with the largest kept so far up to
  // a chunk and a quarter; only a piece longer than that, a long string, takes more.
  const std::size_t grown = std::max({used + n, std::min(2 * capacity_, chunkSize + chunkSize / 4), std::size_t{4096}});
  auto larger = std::make_unique_for_overwrite<char[]>(grown);
  if (used != 0) std::memcpy(larger.get(), begin, used);
  buffer_ = std::move(larger);
  capacity_ = grown;
  limit_ = buffer_.get() + capacity_;
  return buffer_.get() + used;
}

bool IndentedText::HandOver(const char* end) {
  const char* const begin = buffer_.get();
  if (!stopped_ && !(*out_)(std::string_view(begin, static_cast<std::size_t>(end - begin)))) stopped_ = true;
  return !stopped_;
}

}  // namespace kvd::json
