#include "kvd/json/number.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace kvd::json {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Below this, digits make a decimal of at most 15 significant digits. Every such decimal
// within the range of normal doubles reads back from its nearest double, so no shorter
// or other equally short digits can stand for that double: they are its shortest form.
constexpr std::uint64_t shortDigitsLimit = 1'000'000'000'000'000;

// Powers of ten that doubles hold exactly.
constexpr int maxExactPower = 22;
constexpr double exactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

constexpr std::uint64_t twoTo53 = std::uint64_t{1} << 53;

// Whether a number that from_chars found out of range is too small rather than too
// large: the decimal exponent of its first significant digit is negative.
bool isUnderflow(const char* integer, const char* integerEnd, const char* fraction, const char* fractionEnd,
                 std::int64_t exponent) {
  if (*integer != '0') return exponent + (integerEnd - integer) - 1 < 0;
  for (const char* d = fraction; d != fractionEnd; ++d) {
    if (*d != '0') return exponent - (d - fraction) - 1 < 0;
  }
  return true;  // All digits zero; from_chars does not get here.
}

// Whether a number without an exponent is non-zero and below 1e-6 in magnitude, so that
// it is written in exponent notation: its integer part is 0 and six or more zeros follow
// the point.
bool isTooSmallForPlain(const char* integer, const char* integerEnd, const char* fraction, const char* fractionEnd) {
  if (integerEnd - integer != 1 || *integer != '0') return false;
  const char* d = fraction;
  while (d != fractionEnd && *d == '0') ++d;
  return d != fractionEnd && d - fraction >= 6;
}

// Lays out the shortest digits of a non-zero number whose first digit stands for
// 10^exponent.
char* layOut(const char* digits, std::size_t count, int exponent, char* out) {
  const auto put = [&out](const char* from, std::size_t n) {
    std::memcpy(out, from, n);
    out += n;
  };
  const auto zeros = [&out](std::size_t n) {
    std::memset(out, '0', n);
    out += n;
  };
  if (exponent >= 21 || exponent < -6) {
    *out++ = digits[0];
    if (count > 1) {
      *out++ = '.';
      put(digits + 1, count - 1);
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    return std::to_chars(out, out + 4, exponent < 0 ? -exponent : exponent).ptr;
  }
  if (exponent < 0) {
    put("0.", 2);
    zeros(static_cast<std::size_t>(-exponent - 1));
    put(digits, count);
    return out;
  }
  const auto integerDigits = static_cast<std::size_t>(exponent) + 1;
  if (count <= integerDigits) {
    put(digits, count);
    zeros(integerDigits - count);
  } else {
    put(digits, integerDigits);
    *out++ = '.';
    put(digits + integerDigits, count - integerDigits);
  }
  return out;
}

}  // namespace

const char* ReadNumber(const char* first, const char* last, Number* number) {
  // The digits are gathered into 64 bits on the way; they are only used when there are
  // few enough of them to fit.
  std::uint64_t digits = 0;
  const char* p = first;
  const bool negative = p != last && *p == '-';
  if (negative) ++p;
  const char* const integer = p;
  if (p == last || !isDigit(*p)) return nullptr;
  if (*p == '0') {
    ++p;
  } else {
    for (; p != last && isDigit(*p); ++p) digits = digits * 10 + static_cast<unsigned>(*p - '0');
  }
  const char* const integerEnd = p;
  const char* fraction = p;
  if (p != last && *p == '.') {
    fraction = ++p;
    if (p == last || !isDigit(*p)) return nullptr;
    for (; p != last && isDigit(*p); ++p) digits = digits * 10 + static_cast<unsigned>(*p - '0');
  }
  const char* const fractionEnd = p;
  std::int64_t exponent = 0;
  if (p != last && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool negativeExponent = p != last && *p == '-';
    if (p != last && (*p == '+' || *p == '-')) ++p;
    if (p == last || !isDigit(*p)) return nullptr;
    // Clamped far beyond any exponent a double can reach, and far from overflowing when
    // digit counts are added to it.
    constexpr std::int64_t clamp = std::int64_t{1} << 40;
    for (; p != last && isDigit(*p); ++p) {
      if (exponent < clamp) exponent = exponent * 10 + (*p - '0');
    }
    if (negativeExponent) exponent = -exponent;
  }
  const char* const end = p;

  number->negative = negative;
  const std::int64_t count = (integerEnd - integer) + (fractionEnd - fraction);
  const std::int64_t power = exponent - (fractionEnd - fraction);
  if (count <= 19 && power >= -maxExactPower && power <= maxExactPower) {
    if (digits < shortDigitsLimit) {
      number->decimal = true;
      number->digits = digits;
      number->power = static_cast<int>(power);
      number->asWritten = end == fractionEnd && (fraction == fractionEnd || fractionEnd[-1] != '0') &&
                          !isTooSmallForPlain(integer, integerEnd, fraction, fractionEnd);
      return end;
    }
    // Digits and power are exact doubles, so one multiplication or division rounds
    // correctly (Clinger's fast path).
    if (digits <= twoTo53) {
      double v = static_cast<double>(digits);
      v = power < 0 ? v / exactPowersOfTen[-power] : v * exactPowersOfTen[power];
      number->decimal = false;
      number->asWritten = false;
      number->value = negative ? -v : v;
      return end;
    }
  }

  number->decimal = false;
  number->asWritten = false;
  const auto [parsed, ec] = std::from_chars(first, end, number->value, std::chars_format::general);
  if (parsed != end) return nullptr;
  if (ec == std::errc()) return end;
  if (ec != std::errc::result_out_of_range) return nullptr;
  if (!isUnderflow(integer, integerEnd, fraction, fractionEnd, exponent)) return nullptr;
  number->value = negative ? -0.0 : 0.0;
  return end;
}

char* WriteNumber(double value, char* out) {
  assert(std::isfinite(value));
  if (value == 0) {
    if (std::signbit(value)) *out++ = '-';
    *out++ = '0';
    return out;
  }
  // Integers that a double holds exactly are their own shortest digits.
  if (std::fabs(value) < static_cast<double>(twoTo53) && value == std::trunc(value)) {
    return std::to_chars(out, out + maxNumberLength, static_cast<std::int64_t>(value)).ptr;
  }

  // The shortest round-trip digits come as "-d.ddde-dd"; the layout is ours.
  char buf[maxNumberLength];
  const std::to_chars_result sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  assert(sci.ec == std::errc());
  const char* p = buf;
  if (*p == '-') {
    *out++ = '-';
    ++p;
  }
  char digits[maxNumberLength];
  std::size_t count = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  const bool negativeExponent = p[1] == '-';
  int exponent = 0;
  std::from_chars(p + 2, sci.ptr, exponent);
  return layOut(digits, count, negativeExponent ? -exponent : exponent, out);
}

char* WriteDecimal(bool negative, std::uint64_t digits, int power, char* out) {
  if (negative) *out++ = '-';
  if (digits == 0) {
    *out++ = '0';
    return out;
  }
  for (; digits % 10 == 0; digits /= 10) ++power;
  char text[maxNumberLength];
  const char* end = std::to_chars(text, text + sizeof text, digits).ptr;
  const auto count = static_cast<std::size_t>(end - text);
  return layOut(text, count, static_cast<int>(count) - 1 + power, out);
}

}  // namespace kvd::json
