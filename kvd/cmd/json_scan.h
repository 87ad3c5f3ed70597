// Word-at-a-time scanning of string bytes, shared by the reader and the writer.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace kvd::cmd::json {

// Bytes are looked at eight at a time; most strings are plain ASCII throughout.
inline constexpr int wordSize = 8;

// Reads the eight bytes at p as one word; the first byte is the lowest.
inline std::uint64_t loadWord(const char* p) {
  static_assert(std::endian::native == std::endian::little);
  std::uint64_t word = 0;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Reads the eight bytes at p as one word; the first byte is the highest, so that words
// compare like their bytes do one by one.
inline std::uint64_t loadWordBigEndian(const char* p) { return __builtin_bswap64(loadWord(p)); }

// A word with the top bit set in each byte of `word` that equals `byte`, and perhaps in
// bytes after one that does: the lowest set bit is always exact, which is all the
// callers use.
inline std::uint64_t bytesEqual(std::uint64_t word, unsigned char byte) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t highs = 0x8080808080808080;
  const std::uint64_t x = word ^ (ones * byte);
  return (x - ones) & ~x & highs;
}

// Like bytesEqual, for the bytes below `bound` (at most 0x80).
inline std::uint64_t bytesBelow(std::uint64_t word, unsigned char bound) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t highs = 0x8080808080808080;
  return (word - ones * bound) & ~word & highs;
}

// The top bit of each byte of 0x80 and above.
inline std::uint64_t bytesNonASCII(std::uint64_t word) { return word & 0x8080808080808080; }

// Index of the first byte flagged in a non-zero mask from the functions above.
inline int firstFlagged(std::uint64_t mask) { return std::countr_zero(mask) / 8; }

}  // namespace kvd::cmd::json
