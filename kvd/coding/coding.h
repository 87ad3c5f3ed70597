// Byte-level coding: big-endian integers as queue, position and zone files store them,
// UTF-8 as strings and messages carry it, and decimal digits.
//
// Encode* writes at `out`, which has room for what it writes, and returns the end;
// Append* adds the same bytes to a string; Decode* reads. Everything is inline, since the
// record loop and the JSON reader and writer call these per record and per byte.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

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

namespace coding_internal {

// The eight decimal digits of `value`, below 10^8, zeros in front, as the values 0 to 9 in
// the bytes of a word, the first digit in its lowest byte: split in halves of four digits,
// each in a 32-bit lane, then in pairs and in digits, every lane divided at once by a
// multiplication and a shift that are exact for the values a lane can hold.
inline std::uint64_t EightDigits(std::uint32_t value) {
  const std::uint64_t halves = value / 10000 | std::uint64_t{value % 10000} << 32;
  const std::uint64_t hundreds = (halves * 10486 >> 20) & 0x0000007F0000007F;
  const std::uint64_t pairs = hundreds | (halves - 100 * hundreds) << 16;
  const std::uint64_t tens = (pairs * 103 >> 10) & 0x000F000F000F000F;
  return tens | (pairs - 10 * tens) << 8;
}

inline constexpr std::uint64_t asciiZeros = 0x3030303030303030;

// Writes the eight bytes of a word of digits in memory order, low byte first.
inline void StoreDigits(char* out, std::uint64_t digits) {
  if constexpr (std::endian::native == std::endian::big) digits = __builtin_bswap64(digits);
  std::memcpy(out, &digits, sizeof digits);
}

// `value` below 10^8 without zeros in front, as eight bytes at `out`, of which those past
// the digits are of no meaning.
inline char* EncodeLeading(char* out, std::uint32_t value) {
  const std::uint64_t digits = EightDigits(value);
  // The lowest set bit lies in the first digit that is not 0; the bit of the last byte
  // keeps one digit of a value of 0.
  const int zeros = std::countr_zero(digits | std::uint64_t{1} << 56) / 8;
  StoreDigits(out, (digits >> (8 * zeros)) + asciiZeros);
  return out + (8 - zeros);
}

// The same for `value` below 10^4 in half a word: lengths and small counts, most of them.
inline char* EncodeShort(char* out, std::uint32_t value) {
  const std::uint32_t hundreds = value * 5243 >> 19;
  const std::uint32_t pairs = hundreds | (value - 100 * hundreds) << 16;
  const std::uint32_t tens = (pairs * 103 >> 10) & 0x000F000F;
  std::uint32_t digits = tens | (pairs - 10 * tens) << 8;
  const int zeros = std::countr_zero(digits | std::uint32_t{1} << 24) / 8;
  digits = (digits >> (8 * zeros)) + 0x30303030;
  if constexpr (std::endian::native == std::endian::big) digits = __builtin_bswap32(digits);
  std::memcpy(out, &digits, sizeof digits);
  return out + (4 - zeros);
}

inline char* EncodeUnsigned(char* out, std::uint64_t value) {
  constexpr std::uint64_t e8 = 100000000;
  if (value < 10000) return EncodeShort(out, static_cast<std::uint32_t>(value));
  if (value < e8) return EncodeLeading(out, static_cast<std::uint32_t>(value));
  if (value < e8 * e8) {
    out = EncodeLeading(out, static_cast<std::uint32_t>(value / e8));
  } else {
    out = EncodeLeading(out, static_cast<std::uint32_t>(value / (e8 * e8)));
    StoreDigits(out, EightDigits(static_cast<std::uint32_t>(value / e8 % e8)) + asciiZeros);
    out += 8;
  }
  StoreDigits(out, EightDigits(static_cast<std::uint32_t>(value % e8)) + asciiZeros);
  return out + 8;
}

}  // namespace coding_internal

// Writes `value` in decimal, with a minus sign when negative; `out` has room for
// MaxDecimalLength bytes, and the bytes of that room past the text returned may be
// written over.
//
// Eight digits at a time in a word (EightDigits): a record line's numbers cost a few
// multiplications each instead of a division for every pair of digits, as std::to_chars
// takes, which was half the work of listing a million small records.
template <std::integral T>
requires(!std::same_as<T, bool>) inline char* EncodeDecimal(char* out, T value) {
  using Unsigned = std::make_unsigned_t<T>;
  auto magnitude = static_cast<Unsigned>(value);
  if constexpr (std::is_signed_v<T>) {
    if (value < 0) {
      *out++ = '-';
      magnitude = static_cast<Unsigned>(Unsigned{0} - magnitude);
    }
  }
  return coding_internal::EncodeUnsigned(out, magnitude);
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
