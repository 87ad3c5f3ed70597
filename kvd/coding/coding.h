// Byte-level coding: big-endian integers as queue, position and zone files store them,
// UTF-8 as strings and messages carry it, and decimal digits.
//
// Encode* writes at `out`, which has room for what it writes, and returns the end;
// Append* adds the same bytes to a string; Decode* reads. Everything is inline, since the
// record loop and the JSON reader and writer call these per record and per byte.
#pragma once

#include <bit>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kvd::coding {

// ---------------------------------------------------------------------------------------
// Big-endian integers: the highest byte first, which also makes such numbers compare
// like their bytes do one by one.

inline std::uint32_t DecodeBigEndian32(const char* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  return v;
}

inline std::uint64_t DecodeBigEndian64(const char* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

inline std::uint32_t DecodeBigEndian32(const std::uint8_t* p) {
  return DecodeBigEndian32(reinterpret_cast<const char*>(p));
}

inline std::uint64_t DecodeBigEndian64(const std::uint8_t* p) {
  return DecodeBigEndian64(reinterpret_cast<const char*>(p));
}

// Bytes as they are; the counterpart of the Encode* below for text that needs no coding.
inline char* EncodeBytes(char* out, std::string_view bytes) {
  std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

inline char* EncodeBigEndian32(char* out, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  std::memcpy(out, &v, sizeof v);
  return out + sizeof v;
}

inline char* EncodeBigEndian64(char* out, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(out, &v, sizeof v);
  return out + sizeof v;
}

inline void AppendBigEndian32(std::string* out, std::uint32_t v) {
  char bytes[sizeof v];
  out->append(bytes, EncodeBigEndian32(bytes, v));
}

inline void AppendBigEndian64(std::string* out, std::uint64_t v) {
  char bytes[sizeof v];
  out->append(bytes, EncodeBigEndian64(bytes, v));
}

// ---------------------------------------------------------------------------------------
// UTF-8.

// The longest sequence, that of a code point above U+FFFF.
inline constexpr std::size_t maxUtF8Length = 4;

// U+FFFD, what a byte that starts no valid sequence turns into where text must be valid.
inline constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// Length of the well-formed sequence that starts at p, in text that ends at `end`, or 0
// when none starts there: at the end itself, at a stray continuation byte, a sequence cut
// short (also by `end`), an overlong form, an encoded surrogate, a code point above
// U+10FFFF.
constexpr std::size_t UTF8Length(const char* p, const char* end) {
  if (p == end) return 0;
  const auto byte = [p](int i) { return static_cast<unsigned char>(p[i]); };
  const auto continuation = [&byte](int i) { return (byte(i) & 0xC0) == 0x80; };
  const unsigned char lead = byte(0);
  const std::ptrdiff_t available = end - p;
  if (lead < 0x80) return 1;
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) return available >= 2 && continuation(1) ? 2 : 0;
  // The second byte's range rules out overlong forms, surrogates and code points past
  // U+10FFFF without decoding first.
  if (lead < 0xF0) {
    if (available < 3) return 0;
    // E0 would be overlong below A0; ED would encode a surrogate from A0 on.
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return byte(1) >= low && byte(1) <= high && continuation(2) ? 3 : 0;
  }
  if (lead < 0xF5) {
    if (available < 4) return 0;
    // F0 would be overlong below 90; F4 would pass U+10FFFF from 90 on.
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return byte(1) >= low && byte(1) <= high && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

struct DecodedUTF8 {
  char32_t codePoint = 0;
  // 0 when no well-formed sequence starts there; codePoint is 0 then.
  std::size_t length = 0;
};

// The code point of the well-formed sequence at p, with its length; see UTF8Length.
constexpr DecodedUTF8 DecodeUTF8(const char* p, const char* end) {
  const std::size_t length = UTF8Length(p, end);
  if (length == 0) return {};
  constexpr unsigned char leadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = static_cast<unsigned char>(p[0]) & leadBits[length];
  for (std::size_t i = 1; i < length; ++i) cp = cp << 6 | (static_cast<unsigned char>(p[i]) & 0x3Fu);
  return {cp, length};
}

constexpr DecodedUTF8 DecodeUTF8(std::string_view text) { return DecodeUTF8(text.data(), text.data() + text.size()); }

// Writes the sequence of a code point that is not a surrogate and at most U+10FFFF.
constexpr char* EncodeUTF8(char* out, char32_t cp) {
  const auto unit = [](char32_t bits) { return static_cast<char>(bits); };
  if (cp < 0x80) {
    *out++ = unit(cp);
  } else if (cp < 0x800) {
    *out++ = unit(0xC0 | (cp >> 6));
    *out++ = unit(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = unit(0xE0 | (cp >> 12));
    *out++ = unit(0x80 | ((cp >> 6) & 0x3F));
    *out++ = unit(0x80 | (cp & 0x3F));
  } else {
    *out++ = unit(0xF0 | (cp >> 18));
    *out++ = unit(0x80 | ((cp >> 12) & 0x3F));
    *out++ = unit(0x80 | ((cp >> 6) & 0x3F));
    *out++ = unit(0x80 | (cp & 0x3F));
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Decimal digits.

// The longest decimal of a 64-bit integer: 20 digits, or a minus sign and 19.
inline constexpr std::size_t maxDecimalLength = 20;

// Writes `value` in decimal, with a minus sign when negative; `out` has room for
// MaxDecimalLength bytes.
//
// std::to_chars does the work rather than a pair table of our own: libstdc++ already
// writes two digits at a time from a table, and counts the digits four at a time. Inlined
// where a record line is put together, it listed a million small records (where these
// numbers cost the most) in fewer instructions and less time than the listing's former
// hand-written table, which the compiler had left as an out-of-line call.
template <std::integral T>
requires(!std::same_as<T, bool>) inline char* EncodeDecimal(char* out, T value) {
  return std::to_chars(out, out + maxDecimalLength, value).ptr;
}

// Writes `value` in decimal with zeros in front up to `minWidth` digits, as date and time
// fields have; `out` has room for MaxDecimalLength bytes and for minWidth.
inline char* EncodeDecimal(char* out, std::uint64_t value, std::size_t minWidth) {
  char* const end = EncodeDecimal(out, value);
  const auto length = static_cast<std::size_t>(end - out);
  if (length >= minWidth) return end;
  const std::size_t zeros = minWidth - length;
  std::memmove(out + zeros, out, length);
  std::memset(out, '0', zeros);
  return out + minWidth;
}

template <std::integral T>
requires(!std::same_as<T, bool>) inline void AppendDecimal(std::string* out, T value) {
  char digits[maxDecimalLength];
  out->append(digits, EncodeDecimal(digits, value));
}

}  // namespace kvd::coding
