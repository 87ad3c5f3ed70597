// The escapes of JSON strings: checked and decoded by the reader, decoded again by
// whatever reads a string that was kept as it stands in the source, and written by every
// writer of JSON text, which all escape a string the one way below.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "kvd/coding/coding.h"
#include "kvd/json/scan.h"

namespace kvd::json {

// Decodes the escape whose backslash comes just before p, in text that ends at `end`:
// writes the character's UTF-8 (at most four bytes) at *out, which moves on, and returns
// the position after the escape, or nullptr when the text there is no escape by the
// rules. A high surrogate pairs only with a low one escaped right after it; one that
// stands alone, like a low one alone, decodes as U+FFFD.
const char* DecodeEscape(const char* p, const char* end, char** out);

// The decoded form of a string's text as it stands between its quotation marks, which
// must have been read as valid: escapes decoded, invalid UTF-8 replaced by U+FFFD.
std::string DecodeStringText(std::string_view text);

// What the text that WriteQuoted writes is.
enum class StringText {
  // Any bytes, such as a path or a message: a backslash is a character like any other.
  Bytes,
  // A string's text as it stands in a source read as valid, escapes and all: each escape
  // is decoded and its character written as every other is.
  Source,
  // Text decoded already, and so valid UTF-8 throughout.
  Decoded,
};

// Which characters are escaped beyond those JSON requires: the quotation mark, the
// backslash and the control characters, which take their short escape where they have one
// (\" \\ \b \f \n \r \t) and \u00XX, in lower-case hexadecimal, otherwise.
enum class Escapes {
  Required,
  // Also < > & and the line and paragraph separators U+2028 and U+2029, so that the text
  // can sit inside markup or a script unharmed.
  Markup,
};

// The longest escape: \u00XX, \u2028.
inline constexpr std::size_t maxEscapeLength = 6;

// For each ASCII byte: 0 when it stands for itself, else the letter after the backslash
// ('u' for \u00XX).
template <Escapes escapes>
inline constexpr std::array<char, 128> escapeLetters = [] {
  std::array<char, 128> table{};
  for (int b = 0; b < 0x20; ++b) table[static_cast<std::size_t>(b)] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  if (escapes == Escapes::Markup) {
    table['<'] = 'u';
    table['>'] = 'u';
    table['&'] = 'u';
  }
  return table;
}();

// Writes the one character of `length` UTF-8 bytes at p as it goes in a string, escaped
// when it must be, where there is room for its longest escape; returns the end.
template <Escapes escapes>
inline char* WriteStringCharacter(char* out, const char* p, std::size_t length) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto b = static_cast<unsigned char>(*p);
  if (length == 1 && b < 0x80 && escapeLetters<escapes>[b] != 0) {
    const char escape = escapeLetters<escapes>[b];
    *out++ = '\\';
    *out++ = escape;
    if (escape == 'u') {
      *out++ = '0';
      *out++ = '0';
      *out++ = hex[b >> 4];
      *out++ = hex[b & 0xF];
    }
    return out;
  }
  if (escapes == Escapes::Markup && length == 3 && b == 0xE2 && p[1] == '\x80' && (p[2] == '\xA8' || p[2] == '\xA9')) {
    return coding::EncodeBytes(out, p[2] == '\xA8' ? "\\u2028" : "\\u2029");
  }
  std::memcpy(out, p, length);
  return out + length;
}

// Writes `text` between quotation marks, escaped, and returns the end. Each byte that
// starts no valid UTF-8 sequence becomes U+FFFD, so the string is valid UTF-8 whatever it
// is given. At `out` there is room for the text, the two quotation marks and blockSize
// bytes more; room(at, n) makes room for n bytes and blockSize more at `at` and returns
// where to go on writing (the buffer may move). It is called only where an escape makes
// the text longer, so that a long string costs no more memory than it needs.
template <StringText input, Escapes escapes, typename Room>
char* WriteQuoted(char* out, std::string_view text, Room room) {
  // From `out` there is always room for the bytes from p on, the closing quotation mark
  // and a block more; an escape adds at most maxEscapeLength to what it stands for.
  *out++ = '"';
  const char* p = text.data();
  const char* const end = p + text.size();
  const auto roomForEscape = [&room, &out, &p, end] {
    out = room(out, static_cast<std::size_t>(end - p) + maxEscapeLength);
  };
  // The room for the text is there already, so the plain bytes need no more.
  const auto haveRoom = [](char* at) { return at; };
  while (CopyPlain(&p, end, &out, haveRoom)) {
    const auto b = static_cast<unsigned char>(*p);
    if (b >= 0x80) {
      // Decoded text is valid UTF-8, where the lead byte tells the sequence's length;
      // other text may not be.
      std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      if constexpr (input != StringText::Decoded) length = coding::UTF8Length(p, end);
      roomForEscape();
      if (length == 0) {
        out = coding::EncodeBytes(out, coding::replacementCharacter);
        ++p;
      } else {
        out = WriteStringCharacter<escapes>(out, p, length);
        p += length;
      }
    } else if (input == StringText::Source && b == '\\') {
      roomForEscape();
      // The short escapes but \/ are already the written form of their characters; any
      // other escape is decoded, and its character written as every other is.
      if (const char e = p[1]; e == '"' || e == '\\' || e == 'n' || e == 't' || e == 'r' || e == 'b' || e == 'f') {
        out[0] = '\\';
        out[1] = e;
        out += 2;
        p += 2;
      } else {
        char decoded[coding::maxUtF8Length];
        char* decodedEnd = decoded;
        p = DecodeEscape(p + 1, end, &decodedEnd);
        out = WriteStringCharacter<escapes>(out, decoded, static_cast<std::size_t>(decodedEnd - decoded));
      }
    } else {
      roomForEscape();
      out = WriteStringCharacter<escapes>(out, p, 1);
      ++p;
    }
  }
  *out++ = '"';
  return out;
}

}  // namespace kvd::json
