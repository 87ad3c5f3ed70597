// Conversions between JSON number text and numbers.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kvd::json {

// A number as read. Most numbers in documents are written with few digits; those keep
// their digits, which are then already the shortest form of the value, and writing them
// needs no search for it.
struct Number {
  // When true, the value is digits × 10^power with its sign, and digits are the shortest
  // that read back as it (at most 15 of them, or up to 17 that were checked to be); `value`
  // may not be set. Otherwise `value` holds it.
  bool decimal = false;
  // Set along with decimal when the number's text is already what writeDecimal writes
  // for it (plain notation, no exponent, no zeros ending a fraction), so that the text
  // itself, of at most 21 bytes, can be copied.
  bool asWritten = false;
  bool negative = false;
  std::uint64_t digits = 0;
  int power = 0;
  double value = 0;
};

// Reads the number that starts at `first` by the JSON grammar (RFC 8259: no plus sign,
// no leading zeros, digits on both sides of a point and after an exponent mark). Its
// value is the double nearest to the decimal written, ties to even, however many digits
// it has; a value too small for any non-zero double becomes zero with the number's sign.
// Returns the end of the number, or nullptr when no number starts at `first` or its value
// is too large for a finite double.
const char* ReadNumber(const char* first, const char* last, Number* number);

// What ReadNumber returns, found without reading the value unless it may be too large
// for a double: most numbers are far from that, and their digits need no more than a look.
const char* CheckNumber(const char* first, const char* last);

// The eight bytes at p as a little-endian number, and whether they are all digits:
// long numbers, the coordinates and measurements of full precision, are looked at
// eight digits at a time.
inline std::uint64_t LoadEight(const char* p) {
  std::uint64_t bytes = 0;
  std::memcpy(&bytes, p, sizeof bytes);
  if constexpr (std::endian::native != std::endian::little) bytes = __builtin_bswap64(bytes);
  return bytes;
}
// A mask of the high halves of the bytes that are not digits. Each byte from '0' to '9'
// has 3 in its high half, and adding 6 leaves it there; a carry out of a byte that is no
// digit changes only the bytes after it.
inline std::uint64_t NotDigits(std::uint64_t bytes) {
  constexpr std::uint64_t highHalves = 0xF0F0F0F0F0F0F0F0;
  constexpr std::uint64_t threes = 0x3030303030303030;
  return ((bytes & highHalves) ^ threes) | (((bytes + 0x0606060606060606) & highHalves) ^ threes);
}
inline bool AreEightDigits(std::uint64_t bytes) { return NotDigits(bytes) == 0; }

// The end of the run of digits from p on.
inline const char* SkipDigits(const char* p, const char* last) {
  while (last - p >= 8) {
    const std::uint64_t notDigits = NotDigits(LoadEight(p));
    if (notDigits != 0) return p + std::countr_zero(notDigits) / 8;
    p += 8;
  }
  while (p != last && *p >= '0' && *p <= '9') ++p;
  return p;
}

// The end of the number that starts at `first` when readNumber would read it as written
// (see Number::asWritten), it has at most 15 digits and a byte follows it; nullptr for
// every other text, which readNumber then has to read. Most numbers in documents are such
// short ones, and this quick look suffices for them.
inline const char* ScanNumberAsWritten(const char* first, const char* last) {
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  const char* p = first;
  if (p != last && *p == '-') ++p;
  const char* const integer = p;
  if (p == last || !isDigit(*p)) return nullptr;
  p = *p == '0' ? p + 1 : SkipDigits(p, last);
  std::ptrdiff_t count = p - integer;
  if (count > 15) return nullptr;
  if (p != last && *p == '.') {
    const char* const fraction = ++p;
    p = SkipDigits(p, last);
    if (p - fraction > 15 - count || p == fraction || p[-1] == '0') return nullptr;
    count += p - fraction;
    if (*integer == '0') {
      // Below 1e-6 numbers are written in exponent notation.
      const char* digit = fraction;
      while (*digit == '0') ++digit;
      if (digit - fraction >= 6) return nullptr;
    }
  }
  // What follows must end the number: not a digit after a leading zero, no second
  // point, no exponent.
  if (p == last || isDigit(*p) || *p == '.' || *p == 'e' || *p == 'E') return nullptr;
  return count <= 15 ? p : nullptr;
}

// Room that writeNumber and writeDecimal need at most.
inline constexpr std::size_t maxNumberLength = 32;

// Writes a finite double in the listing's notation and returns the end of what it wrote:
// the shortest digits that read back as the same double, laid out plainly for magnitudes
// from 1e-6 up to below 1e21 and in exponent notation (1e+21, 1e-7) otherwise; zero as
// 0, negative zero as -0.
char* WriteNumber(double value, char* out);

// Writes the number that readNumber gave as digits and power, exactly as writeNumber
// writes its double.
char* WriteDecimal(bool negative, std::uint64_t digits, int power, char* out);

}  // namespace kvd::json
