#include "kvd/json/compact.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include "kvd/coding/coding.h"
#include "kvd/json/scan.h"

#if defined(__SSE2__) && !defined(KVD_JSON_PORTABLE)
#include <emmintrin.h>
#endif

namespace kvd::json {
namespace {

// Whether the compact form must look at a byte: a quotation mark, a backslash, a control
// character, a byte of 0x80 and above, and outside strings a space. Everything else is
// copied as it stands.
template <bool inString>
constexpr bool isCompactSpecial(unsigned char b) {
  return b < (inString ? 0x20 : 0x21) || b >= 0x80 || b == '"' || b == '\\';
}

// Copies the bytes from *p to *o up to the first special one or `end`, moving both past
// the copy. While a block remains the bytes go a block at a time, the whole block copied
// even when a special byte cuts it short: *o never runs ahead of the room that the
// document's size and a block more make, since the compact form is never longer than the
// text it has come from.
template <bool inString>
inline void copyPlain(const char** p, const char* end, char** o) {
  const char* from = *p;
  char* to = *o;
#if defined(__SSE2__) && !defined(KVD_JSON_PORTABLE)
  while (end - from >= blockSize) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes);
    // Compared as signed bytes, those of 0x80 and above are negative and so below the
    // space along with the control characters.
    __m128i special = _mm_cmplt_epi8(bytes, _mm_set1_epi8(inString ? 0x20 : 0x21));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')));
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special)); mask != 0) {
      const int plain = std::countr_zero(mask);
      *p = from + plain;
      *o = to + plain;
      return;
    }
    from += blockSize;
    to += blockSize;
  }
#endif
  while (from != end && !isCompactSpecial<inString>(static_cast<unsigned char>(*from))) *to++ = *from++;
  *p = from;
  *o = to;
}

// The UTF-16 unit of the four hexadecimal digits at p, or a value above 0xFFFF when they
// are not four such digits.
char32_t hexUnit(const char* p, const char* end) {
  if (end - p < 4) return 0x10000;
  char32_t unit = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    char32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<char32_t>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      digit = static_cast<char32_t>((c | 0x20) - 'a' + 10);
    } else {
      return 0x10000;
    }
    unit = unit << 4 | digit;
  }
  return unit;
}

bool isHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The length of the escape that starts at the backslash at p, when it may stand in the
// compact form: a surrogate escape only together with its other half.
std::size_t escapeLength(const char* p, const char* end) {
  if (end - p < 2) return 0;
  if (p[1] != 'u') return 2;
  const char32_t unit = hexUnit(p + 2, end);
  if (unit > 0xFFFF || isLowSurrogate(unit)) return 0;
  if (!isHighSurrogate(unit)) return 6;
  if (end - p < 12 || p[6] != '\\' || p[7] != 'u' || !isLowSurrogate(hexUnit(p + 8, end))) return 0;
  return 12;
}

#if defined(__SSE2__) && !defined(KVD_JSON_PORTABLE)
// Whether the escapes and the bytes of 0x80 and above in the block at `from` are whole
// characters and escapes that lie in it, each as the byte-by-byte way takes them; an
// escaped quotation mark, which would upset the parity of the block's quotation marks,
// is left to that way.
bool wholeInBlock(const char* from, const char* end, unsigned high, unsigned backslashes) {
  const auto covers = [](int at, std::size_t length) { return ((1u << length) - 1) << at; };
  const auto fits = [](int at, std::size_t length) { return static_cast<std::size_t>(at) + length <= blockSize; };
  for (unsigned rest = high; rest != 0;) {
    const int at = std::countr_zero(rest);
    const std::size_t length = coding::UTF8Length(from + at, end);
    if (length == 0 || !fits(at, length)) return false;
    rest &= ~covers(at, length);
  }
  for (unsigned rest = backslashes; rest != 0;) {
    const int at = std::countr_zero(rest);
    if (at + 1 >= blockSize || from[at + 1] == '"') return false;
    const std::size_t length = escapeLength(from + at, end);
    if (length == 0 || !fits(at, length)) return false;
    rest &= ~covers(at, length);
  }
  return true;
}
#endif

// Takes whole blocks while each can be judged at once: the quotation marks tell, by the
// parity of those up to each byte, which bytes lie in a string; the blanks outside strings
// go, and a block without any is copied whole. A block of a control character other than
// a blank between tokens, of a byte of 0x80 and above or a backslash outside a string, or
// of escapes or characters that wholeInBlock does not take, is left to the byte-by-byte
// way. A compact document, the common payload, is mostly blocks taken at once.
inline void compactBlocks(const char** p, const char* end, char** o, bool* inString) {
#if defined(__SSE2__) && !defined(KVD_JSON_PORTABLE)
  const char* from = *p;
  char* to = *o;
  unsigned inside = *inString ? 0xFFFF : 0;
  while (end - from >= blockSize) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const auto is = [&bytes](char c) {
      return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(c))));
    };
    const auto high = static_cast<unsigned>(_mm_movemask_epi8(bytes));
    const unsigned backslashes = is('\\');
    // Bit i: whether the quotation marks up to byte i leave it in a string.
    unsigned quotes = is('"');
    quotes ^= quotes << 1;
    quotes ^= quotes << 2;
    quotes ^= quotes << 4;
    quotes ^= quotes << 8;
    const unsigned blockInside = (quotes ^ inside) & 0xFFFF;
    // Compared as signed bytes, those of 0x80 and above are below 0x20 too.
    const unsigned controls =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)))) & ~high;
    // Blanks are looked for only where there are control characters, which a compact
    // document has none of.
    unsigned blanks = 0;
    if (controls != 0) {
      blanks = is('\t') | is('\n') | is('\r');
      if ((controls & ~(blanks & ~blockInside)) != 0) break;
    }
    if ((high | backslashes) != 0 &&
        (((high | backslashes) & ~blockInside) != 0 || !wholeInBlock(from, end, high, backslashes))) {
      break;
    }
    const unsigned drop = (is(' ') | blanks) & ~blockInside;
    if (drop == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes);
      to += blockSize;
    } else {
      for (int i = 0; i < blockSize; ++i) {
        *to = from[i];
        to += 1 - (drop >> i & 1);
      }
    }
    inside = (0u - (blockInside >> 15)) & 0xFFFF;
    from += blockSize;
  }
  *p = from;
  *o = to;
  *inString = inside != 0;
#else
  (void)p, (void)end, (void)o, (void)inString;
#endif
}

}  // namespace

bool AppendCompactDocument(std::string_view document, std::string* out) {
  const std::size_t start = out->size();
  out->resize(start + document.size() + blockSize);
  char* o = out->data() + start;
  const char* p = document.data();
  const char* const end = p + document.size();
  bool inString = false;
  // A block that could not be judged at once is taken byte by byte to its end.
  const char* byBytesUntil = p;
  for (;;) {
    if (p >= byBytesUntil) {
      compactBlocks(&p, end, &o, &inString);
      byBytesUntil = p + std::min<std::ptrdiff_t>(blockSize, end - p);
    }
    inString ? copyPlain<true>(&p, end, &o) : copyPlain<false>(&p, end, &o);
    if (p == end) break;
    const auto b = static_cast<unsigned char>(*p);
    std::size_t length = 1;
    if (!inString) {
      if (b >= 0x80) break;
      if (b == ' ' || b == '\t' || b == '\n' || b == '\r') {
        ++p;
        continue;
      }
      inString = b == '"';
    } else if (b == '"') {
      inString = false;
    } else if (b == '\\') {
      length = escapeLength(p, end);
    } else if (b >= 0x80) {
      length = coding::UTF8Length(p, end);
    } else if (b < 0x20) {
      length = 0;  // The reading rules refuse these already.
    }
    if (length == 0) break;
    if (length == 1) {
      *o++ = *p++;
      continue;
    }
    std::memcpy(o, p, length);
    o += length;
    p += length;
  }
  // A string left open is no document either.
  if (p != end || inString) {
    out->resize(start);
    return false;
  }
  out->resize(static_cast<std::size_t>(o - out->data()));
  return true;
}

}  // namespace kvd::json
