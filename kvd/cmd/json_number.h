// Conversions between JSON number text and numbers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvd::cmd::json {

// A number as read. Most numbers in documents are written with few digits; those keep
// their digits, which are then already the shortest form of the value, and writing them
// needs no search for it.
struct Number {
  // When true, the value is digits × 10^power with its sign, and digits has at most 15
  // decimal digits; `value` is not set. Otherwise `value` holds it.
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
const char* readNumber(const char* first, const char* last, Number* number);

// Room that writeNumber and writeDecimal need at most.
inline constexpr std::size_t maxNumberLength = 32;

// Writes a finite double in the listing's notation and returns the end of what it wrote:
// the shortest digits that read back as the same double, laid out plainly for magnitudes
// from 1e-6 up to below 1e21 and in exponent notation (1e+21, 1e-7) otherwise; zero as
// 0, negative zero as -0.
char* writeNumber(double value, char* out);

// Writes the number that readNumber gave as digits and power, exactly as writeNumber
// writes its double.
char* writeDecimal(bool negative, std::uint64_t digits, int power, char* out);

}  // namespace kvd::cmd::json
