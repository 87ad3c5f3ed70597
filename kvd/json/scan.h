// Block-at-a-time scanning of string bytes, shared by the reader and the writer.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

// KVD_JSON_PORTABLE takes the portable way even where SSE2 is at hand, so that the way
// other processors go is built and tested on the machines that have it.
#if defined(__SSE2__) && !defined(KVD_JSON_PORTABLE)
#include <emmintrin.h>
#endif

namespace kvd::json {

// Bytes are looked at sixteen at a time; most strings are plain ASCII throughout.
inline constexpr int blockSize = 16;

// Whether a string byte is one that the reader or the writer must look at: a quotation
// mark, a backslash, a control character, a byte of 0x80 and above (the start or part of
// a multi-byte character), or one of the markup characters < > & that the writer escapes.
constexpr bool IsStringSpecial(unsigned char b) {
  return b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&';
}

// A mask with bit i set for each special byte among the sixteen at p.
inline std::uint32_t StringSpecials(const char* p) {
#if defined(__SSE2__) && !defined(KVD_JSON_PORTABLE)
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Compared as signed bytes, those of 0x80 and above are negative and so below 0x20
  // along with the control characters.
  __m128i special = _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('&')));
  // < is 0x3C and > is 0x3E: with bit 1 set both are 0x3E, and no other byte is.
  special = _mm_or_si128(special, _mm_cmpeq_epi8(_mm_or_si128(bytes, _mm_set1_epi8(0x02)), _mm_set1_epi8('>')));
  return static_cast<std::uint32_t>(_mm_movemask_epi8(special));
#else
  std::uint32_t special = 0;
  for (int i = 0; i < blockSize; ++i) {
    if (IsStringSpecial(static_cast<unsigned char>(p[i]))) special |= std::uint32_t{1} << i;
  }
  return special;
#endif
}

// Index of the first byte flagged in a non-zero mask from StringSpecials.
inline int FirstFlagged(std::uint32_t mask) { return std::countr_zero(mask); }

// Copies the bytes from *p to *out up to the first special one or `end`, moving both
// pointers past the copy; returns whether a special byte stopped it (false at `end`).
// While a block remains the bytes go a block at a time, the whole block copied even when
// a special byte cuts it short; the last few go one at a time. Before each block and
// before the last few, makeRoom(*out) must leave room for a block at least and return
// where to go on writing (the buffer may move).
//
// The answer is a flag rather than a comparison of *p with `end` because, inlined, it
// is then known on each way out and costs the caller no test of its own.
template <typename MakeRoom>
inline bool CopyPlain(const char** p, const char* end, char** out, MakeRoom makeRoom) {
  const char* from = *p;
  char* to = *out;
  for (;;) {
    to = makeRoom(to);
    if (end - from < blockSize) break;
    const std::uint32_t special = StringSpecials(from);
    std::memcpy(to, from, blockSize);
    if (special != 0) {
      const int plain = FirstFlagged(special);
      *p = from + plain;
      *out = to + plain;
      return true;
    }
    from += blockSize;
    to += blockSize;
  }
  while (from != end && !IsStringSpecial(static_cast<unsigned char>(*from))) *to++ = *from++;
  *p = from;
  *out = to;
  return from != end;
}

}  // namespace kvd::json
