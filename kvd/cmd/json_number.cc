#include "kvd/cmd/json_number.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace kvd::cmd::json {
namespace {

constexpr double twoTo53 = 9007199254740992.0;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

const char* readNumber(const char* first, const char* last, double* value) {
  // Gathered on the way: the digits while they fit in 64 bits, where the first
  // significant one stands, and the power of ten that the digits are scaled by.
  std::uint64_t digits = 0;
  std::int64_t count = 0;
  std::int64_t firstSignificant = -1;
  std::int64_t integerDigits = 0;
  std::int64_t power = 0;
  const auto take = [&](char c) {
    const auto digit = static_cast<unsigned>(c - '0');
    if (digit != 0 && firstSignificant < 0) firstSignificant = count;
    digits = digits * 10 + digit;
    ++count;
  };

  const char* p = first;
  const bool negative = p != last && *p == '-';
  if (negative) ++p;
  if (p == last || !isDigit(*p)) return nullptr;
  if (*p == '0') {
    take(*p++);
  } else {
    while (p != last && isDigit(*p)) take(*p++);
  }
  integerDigits = count;
  if (p != last && *p == '.') {
    ++p;
    if (p == last || !isDigit(*p)) return nullptr;
    while (p != last && isDigit(*p)) {
      take(*p++);
      --power;
    }
  }
  if (p != last && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool negativeExponent = p != last && *p == '-';
    if (p != last && (*p == '+' || *p == '-')) ++p;
    if (p == last || !isDigit(*p)) return nullptr;
    // Clamped far beyond any exponent a double can reach, and far from overflowing
    // when digit counts are added to it.
    constexpr std::int64_t clamp = std::int64_t{1} << 40;
    std::int64_t exponent = 0;
    for (; p != last && isDigit(*p); ++p) {
      if (exponent < clamp) exponent = exponent * 10 + (*p - '0');
    }
    power += negativeExponent ? -exponent : exponent;
  }
  const char* const end = p;

  // Digits that make an integer of at most 2 to the power 53, scaled by a power of ten
  // of at most 22 either way: both are exact doubles, so one multiplication or division
  // rounds correctly (Clinger's fast path).
  constexpr int maxExactPower = 22;
  static constexpr double powersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                           1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                           1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (count <= 19 && digits <= (std::uint64_t{1} << 53) && power >= -maxExactPower &&
      power <= maxExactPower) {
    double v = static_cast<double>(digits);
    v = power < 0 ? v / powersOfTen[-power] : v * powersOfTen[power];
    *value = negative ? -v : v;
    return end;
  }

  const auto [parsed, ec] = std::from_chars(first, end, *value, std::chars_format::general);
  if (parsed != end) return nullptr;
  if (ec == std::errc()) return end;
  if (ec != std::errc::result_out_of_range) return nullptr;
  // Out of range either way; the decimal exponent of the first significant digit tells
  // which. Too small becomes zero, too large has no double.
  const std::int64_t exponent = power + integerDigits - 1 - firstSignificant;
  if (firstSignificant >= 0 && exponent > 0) return nullptr;
  *value = negative ? -0.0 : 0.0;
  return end;
}

char* writeNumber(double value, char* out) {
  assert(std::isfinite(value));
  if (value == 0) {
    if (std::signbit(value)) *out++ = '-';
    *out++ = '0';
    return out;
  }
  // Integers that a double holds exactly are their own shortest digits.
  if (std::fabs(value) < twoTo53 && value == std::trunc(value)) {
    return std::to_chars(out, out + maxNumberLength, static_cast<std::int64_t>(value)).ptr;
  }

  // The shortest round-trip digits come as "-d.ddde-dd"; the layout is ours.
  char buf[maxNumberLength];
  const std::to_chars_result sci =
      std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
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
  int magnitude = 0;  // Of the exponent.
  std::from_chars(p + 2, sci.ptr, magnitude);
  const int exponent = negativeExponent ? -magnitude : magnitude;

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
    *out++ = negativeExponent ? '-' : '+';
    return std::to_chars(out, out + 4, magnitude).ptr;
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

}  // namespace kvd::cmd::json
