#include "kvd/cmd/json_writer.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "kvd/cmd/json_number.h"
#include "kvd/cmd/json_scan.h"

namespace kvd::cmd::json {
namespace {

// For each ASCII byte: 0 when it stands for itself, else the letter after the
// backslash ('u' for \u00XX).
constexpr std::array<char, 128> escapeTable = [] {
  std::array<char, 128> table{};
  for (int b = 0; b < 0x20; ++b) table[static_cast<std::size_t>(b)] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  // Kept out of the text so that it can sit inside markup unharmed.
  table['<'] = 'u';
  table['>'] = 'u';
  table['&'] = 'u';
  return table;
}();

// The longest escape: \u00XX, \u2028.
constexpr std::size_t maxEscapeLength = 6;

}  // namespace

void Writer::write(const Document& doc, std::string* out) {
  doc_ = &doc;
  out_ = out;
  const std::size_t start = out->size();
  const std::size_t sourceSize = doc.source.size();
  // Written documents are seldom twice as long as their source; see Reader::read on
  // reserving. Most come to about one and a half times: making that much room at once
  // spares them the growing, which fills each new stretch with zeros first.
  out->reserve(start + 2 * sourceSize);
  out->resize(start + sourceSize + sourceSize / 2 + 64);
  next_ = out->data() + start;
  limit_ = out->data() + out->size();
  frames_.clear();

  beginValue(0);
  while (!frames_.empty()) {
    Frame& frame = frames_.back();
    const std::size_t depth = frames_.size();
    if (frame.cursor == frame.stop) {
      reserve(2 * depth + 2);
      *next_++ = '\n';
      writeIndent(depth - 1);
      *next_++ = frame.object ? '}' : ']';
      frames_.pop_back();
      continue;
    }
    std::uint32_t value = 0;
    if (frame.object) {
      const std::uint32_t key = doc.members[frame.cursor++];
      const Node& keyNode = doc.nodes[key];
      reserve(2 + 2 * depth);
      if (!frame.first) *next_++ = ',';
      *next_++ = '\n';
      writeIndent(depth);
      writeString(keyNode);
      write(": ");
      value = key + 1;
    } else {
      reserve(2 + 2 * depth);
      if (!frame.first) *next_++ = ',';
      *next_++ = '\n';
      writeIndent(depth);
      value = frame.cursor;
      frame.cursor = doc.next(value);
    }
    frame.first = false;
    beginValue(value);  // May push a frame, so `frame` is not used after it.
  }
  out->resize(static_cast<std::size_t>(next_ - out->data()));
}

void Writer::beginValue(std::uint32_t index) {
  const Node& node = doc_->nodes[index];
  switch (node.kind) {
    case Kind::Null:
      write("null");
      return;
    case Kind::False:
      write("false");
      return;
    case Kind::True:
      write("true");
      return;
    case Kind::Number:
      reserve(maxNumberLength);
      next_ = writeNumber(node.number(), next_);
      return;
    case Kind::Decimal:
      reserve(maxNumberLength);
      next_ = writeDecimal(node.decimalNegative(), node.decimalDigits(), node.decimalPower(), next_);
      return;
    case Kind::String:
      writeString(node);
      return;
    case Kind::Array:
      if (node.end() == index + 1) {
        write("[]");
      } else {
        write("[");
        frames_.push_back(Frame{index + 1, node.end(), false, true});
      }
      return;
    case Kind::Object:
      if (node.size == 0) {
        write("{}");
      } else {
        write("{");
        const std::uint32_t first = node.firstMember();
        frames_.push_back(Frame{first, first + node.size, true, true});
      }
      return;
  }
}

void Writer::writeString(const Node& node) {
  const std::string_view text = doc_->text(node);
  reserve(text.size() + 2);
  if (node.escapeFree) {
    std::memcpy(next_, text.data() - 1, text.size() + 2);
    next_ += text.size() + 2;
  } else {
    writeQuoted(text);
  }
}

void Writer::writeQuoted(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  // Room is reserved for the text as it stands and grows by what each escape adds, so a
  // long string costs no more memory than it needs: from `out` there is always room for
  // the bytes from `run` on and the closing quotation mark.
  char* out = next_;
  *out++ = '"';
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run = p;  // Start of the bytes not yet copied.
  const auto flush = [&out, &run](const char* upTo) {
    std::memcpy(out, run, static_cast<std::size_t>(upTo - run));
    out += upTo - run;
  };
  const auto roomForEscape = [this, &out, &p, end] {
    next_ = out;
    reserve(static_cast<std::size_t>(end - p) + maxEscapeLength);
    out = next_;
  };
  while (p != end) {
    if (end - p >= blockSize) {
      const std::uint32_t special = stringSpecials(p);
      if (special == 0) {
        p += blockSize;
        continue;
      }
      p += firstFlagged(special);
    }
    const auto b = static_cast<unsigned char>(*p);
    if (b >= 0x80) {
      // Decoded text is valid UTF-8: the lead byte tells the sequence's length.
      const int length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      if (b == 0xE2 && p[1] == '\x80' && (p[2] == '\xA8' || p[2] == '\xA9')) {
        flush(p);
        roomForEscape();
        std::memcpy(out, p[2] == '\xA8' ? "\\u2028" : "\\u2029", 6);
        out += 6;
        run = p + 3;
      }
      p += length;
      continue;
    }
    const char escape = escapeTable[b];
    if (escape == 0) {
      ++p;
      continue;
    }
    flush(p);
    roomForEscape();
    *out++ = '\\';
    *out++ = escape;
    if (escape == 'u') {
      *out++ = '0';
      *out++ = '0';
      *out++ = hex[b >> 4];
      *out++ = hex[b & 0xF];
    }
    run = ++p;
  }
  flush(end);
  *out++ = '"';
  next_ = out;
}

void Writer::writeIndent(std::size_t depth) {
  // Shallow indents, the usual ones, are copied whole where there is room.
  static constexpr char blanks[] = "                ";
  constexpr std::size_t shallow = sizeof blanks - 1;
  const std::size_t n = 2 * depth;
  if (n <= shallow && static_cast<std::size_t>(limit_ - next_) >= shallow) {
    std::memcpy(next_, blanks, shallow);
  } else {
    std::memset(next_, ' ', n);
  }
  next_ += n;
}

void Writer::write(std::string_view bytes) {
  reserve(bytes.size());
  std::memcpy(next_, bytes.data(), bytes.size());
  next_ += bytes.size();
}

void Writer::grow(std::size_t n) {
  // Growing by a quarter of what is written keeps the zero-filled slack small, which
  // matters for the memory a big document takes; the string's own capacity doubling
  // keeps the growth amortised.
  const auto used = static_cast<std::size_t>(next_ - out_->data());
  out_->resize(used + std::max(n, used / 4 + 256));
  next_ = out_->data() + used;
  limit_ = out_->data() + out_->size();
}

}  // namespace kvd::cmd::json
