#include "kvd/json/writer.h"

#include <algorithm>
#include <cstring>

#include "kvd/coding/coding.h"
#include "kvd/json/escape.h"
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

}  // namespace

// Inline: most strings are copied whole, which is not worth a call.
inline char* Writer::writeString(char* out, const Node& node) {
  const std::string_view text = doc_->Text(node);
  out = room(out, text.size() + 2);
  if (node.escapeFree) {
    const std::string_view source = doc_->source;
    return copyShort(out, text.data() - 1, text.size() + 2, source.data() + source.size());
  }
  return node.decoded ? writeQuoted<false>(out, text) : writeQuoted<true>(out, text);
}

bool Writer::Write(const Document& doc, const TextOut& out) {
  doc_ = &doc;
  out_ = &out;
  stopped_ = false;
  char* o = room(buffer_.get(), lineRoom);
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
    if (stopped_) return false;
    for (;;) {
      if (depth == 0) return handOver(o);
      if (frame.cursor == frame.stop) {
        o = room(o, 2 * depth + 2);
        *o++ = '\n';
        o = indent(o, depth - 1);
        *o++ = frame.object ? '}' : ']';
        frame = frames_.back();
        frames_.pop_back();
        --depth;
        continue;
      }
      o = room(o, 2 * depth + lineRoom);
      *o++ = frame.separator;
      frame.separator = ',';
      *o++ = '\n';
      o = indent(o, depth);
      if (frame.object) {
        const std::uint32_t key = members[frame.cursor++];
        o = writeString(o, nodes[key]);
        o = room(o, lineRoom);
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

template <bool fromSource>
char* Writer::writeQuoted(char* out, std::string_view text) {
  constexpr StringText input = fromSource ? StringText::Source : StringText::Decoded;
  return WriteQuoted<input, Escapes::Markup>(out, text, [this](char* at, std::size_t n) { return room(at, n); });
}

char* Writer::makeRoom(char* out, std::size_t n) {
  char* const begin = buffer_.get();
  auto used = static_cast<std::size_t>(out - begin);
  if (used >= chunkSize) {
    handOver(out);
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

bool Writer::handOver(const char* end) {
  const char* const begin = buffer_.get();
  if (!stopped_ && !(*out_)(std::string_view(begin, static_cast<std::size_t>(end - begin)))) stopped_ = true;
  return !stopped_;
}

}  // namespace kvd::json
