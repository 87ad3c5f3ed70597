// Conversions between JSON number text and doubles.
#pragma once

#include <cstddef>

namespace kvd::cmd::json {

// Reads the number that starts at `first` by the JSON grammar (RFC 8259: no plus sign,
// no leading zeros, digits on both sides of a point and after an exponent mark) into the
// nearest double, ties to even, however many digits it has; a value too small for any
// non-zero double becomes zero with the number's sign. Returns the end of the number, or
// nullptr when no number starts at `first` or its value is too large for a finite double.
const char* readNumber(const char* first, const char* last, double* value);

// Room that writeNumber needs at most.
inline constexpr std::size_t maxNumberLength = 32;

// Writes a finite double in the listing's notation and returns the end of what it wrote:
// the shortest digits that read back as the same double, laid out plainly for magnitudes
// from 1e-6 up to below 1e21 and in exponent notation (1e+21, 1e-7) otherwise; zero as
// 0, negative zero as -0.
char* writeNumber(double value, char* out);

}  // namespace kvd::cmd::json
