#include "kvd/json/number.h"

#include <array>
#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace kvd::json {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The value of the digits in the bytes from a little-endian load, the first byte the most
// significant; zero bytes count as leading zeros.
std::uint64_t valueOfEight(std::uint64_t bytes) {
  // Pairs, then fours, then all eight.
  bytes = ((bytes & 0x0F0F0F0F0F0F0F0F) * 2561) >> 8;
  bytes = ((bytes & 0x00FF00FF00FF00FF) * 6553601) >> 16;
  return ((bytes & 0x0000FFFF0000FFFF) * 42949672960001) >> 32;
}

constexpr std::uint64_t powersOfTenBelowEight[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};

// Reads the exponent part, if one begins at `p`, into *exponent (0 when there is none) and
// returns where it ends; nullptr when an e has no digits. Clamped far beyond any exponent a
// double can reach, and far from overflowing when digit counts are added to it.
[[gnu::always_inline]] inline const char* readExponent(const char* p, const char* last, std::int64_t* exponent) {
  if (p == last || (*p != 'e' && *p != 'E')) return p;
  ++p;
  const bool negative = p != last && *p == '-';
  if (p != last && (*p == '+' || *p == '-')) ++p;
  if (p == last || !isDigit(*p)) return nullptr;
  constexpr std::int64_t clamp = std::int64_t{1} << 40;
  std::int64_t value = 0;
  for (; p != last && isDigit(*p); ++p) {
    if (value < clamp) value = value * 10 + (*p - '0');
  }
  *exponent = negative ? -value : value;
  return p;
}

// Adds the digits from p on to *digits (which may wrap: only the first 19 matter) and
// returns the end of the run.
[[gnu::always_inline]] inline const char* readDigits(const char* p, const char* last, std::uint64_t* digits) {
  while (last - p >= 8) {
    const std::uint64_t bytes = LoadEight(p);
    const std::uint64_t notDigits = NotDigits(bytes);
    if (notDigits == 0) {
      *digits = *digits * 100'000'000 + valueOfEight(bytes);
      p += 8;
      continue;
    }
    const int n = std::countr_zero(notDigits) / 8;
    if (n == 0) return p;
    // The n digits moved to the last bytes, behind zero bytes.
    *digits = *digits * powersOfTenBelowEight[n] + valueOfEight(bytes << (64 - 8 * n));
    return p + n;
  }
  for (; p != last && isDigit(*p); ++p) *digits = *digits * 10 + static_cast<unsigned>(*p - '0');
  return p;
}

// Below this, digits make a decimal of at most 15 significant digits. Every such decimal
// within the range of normal doubles reads back from its nearest double, so no shorter
// or other equally short digits can stand for that double: they are its shortest form.
constexpr std::uint64_t shortDigitsLimit = 1'000'000'000'000'000;
// Below this, digits have at most 17 digits, as many as any double's shortest form.
constexpr std::uint64_t longDigitsLimit = 100'000'000'000'000'000;

// Powers of ten that doubles hold exactly.
constexpr int maxExactPower = 22;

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

// 5^k for the powers of ten that isShortestNearest works with.
constexpr int maxCheckedPower = 27;
constexpr std::array<std::uint64_t, maxCheckedPower + 1> powersOfFive = [] {
  std::array<std::uint64_t, maxCheckedPower + 1> powers{};
  std::uint64_t p = 1;
  for (auto& power : powers) {
    power = p;
    p *= 5;
  }
  return powers;
}();

// GCC and clang have it on 64-bit targets; -Wpedantic objects to the name alone.
__extension__ using Wide = unsigned __int128;

// A positive double m * 2^e against decimals x * 10^power, compared exactly: the halfway
// points to its neighbours, (2m - 1) * 2^(e - 1) and (2m + 1) * 2^(e - 1), and the double
// itself, 4m * 2^(e - 1), each against x * 10^power, all scaled once to whole numbers of
// 128 bits. Only for the magnitudes where they fit, which covers the numbers that
// documents hold; Set says whether they do.
class Scaled {
 public:
  // Takes the double and the power of ten, within maxCheckedPower either way; false when
  // the comparisons do not fit or the double is a power of two, below which its
  // neighbour is nearer than above.
  bool Set(double value, int power) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
    const auto biased = static_cast<int>(bits >> 52);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    if (biased == 0 || biased == 2047 || fraction == 0) return false;
    const std::uint64_t m = fraction | std::uint64_t{1} << 52;
    const int e = biased - 1075;
    // x * 10^power against y * 2^(e - 1) is x * 5^p * 2^d against y, or x * 2^d against
    // y * 5^k with k = -power; a negative d shifts the other side.
    const std::uint64_t five = powersOfFive[static_cast<std::size_t>(power < 0 ? -power : power)];
    leftTimes_ = power >= 0 ? five : 1;
    const std::uint64_t rightTimes = power >= 0 ? 1 : five;
    const int d = power >= 0 ? power - e + 1 : 1 + power - e;
    leftShift_ = d > 0 ? d : 0;
    const int rightShift = d < 0 ? -d : 0;
    if (61 + static_cast<int>(std::bit_width(leftTimes_)) + leftShift_ > 127 ||
        56 + static_cast<int>(std::bit_width(rightTimes)) + rightShift > 127) {
      return false;
    }
    // Shifted once each: the bounds are sums of the two.
    const Wide mScaled = (Wide{m} * rightTimes) << rightShift;
    const Wide rightScaled = Wide{rightTimes} << rightShift;
    // Ties go to even: an odd m leaves out the halfway points themselves.
    const Wide odd = m % 2;
    lowest_ = 2 * mScaled - rightScaled + odd;
    span_ = 2 * rightScaled - 2 * odd;
    value_ = 4 * mScaled;
    unit_ = Wide{leftTimes_} << leftShift_;
    return true;
  }

  // Whether x * 10^power reads back as the double: it lies between the halfway points to
  // the doubles on either side, or on one of them when m is even (ties go to even). x is
  // below 2^61.
  bool ReadsBack(std::uint64_t x) const { return ReadsBackScaled(Scale(x)); }
  // The same for x * 10^power already scaled: one comparison, as a difference below the
  // bounds wraps round to above them.
  bool ReadsBackScaled(Wide left) const { return left - lowest_ <= span_; }
  // Whether x * 10^power lies below (-1), within (0) or above (1) the decimals that read
  // back as the double.
  int Side(std::uint64_t x) const {
    const Wide left = Scale(x);
    return ReadsBackScaled(left) ? 0 : left < lowest_ ? -1 : 1;
  }

  // x * 10^power on the scale of the comparisons.
  Wide Scale(std::uint64_t x) const { return (Wide{x} * leftTimes_) << leftShift_; }
  // Scale(1): the scaled decimals around one already scaled are a few additions away.
  Wide Unit() const { return unit_; }

  // Whether x * 10^power / 2, given as Scale(x), is below or above the double.
  bool HalfBelow(Wide left) const { return left < value_; }
  bool HalfAbove(Wide left) const { return left > value_; }

 private:
  std::uint64_t leftTimes_ = 1;
  int leftShift_ = 0;
  Wide unit_ = 1;
  // The scaled decimals that read back are lowest_ to lowest_ + span_.
  Wide lowest_ = 0;
  Wide span_ = 0;
  Wide value_ = 0;
};

// The double nearest to digits * 10^power: one multiplication or division lands on it
// when digits and power are exact doubles, and within a double or two of it otherwise, and
// the exact test tells which. One way for all, rather than a branch on the digits' size
// that full-precision numbers take either way at random. False when it cannot tell, and
// from_chars decides.
bool nearestDouble(std::uint64_t digits, int power, double* value, Scaled* scaled) {
  // Beyond the exact powers, the nearest double to the power adds an error of its own,
  // within the neighbours still for most digits.
  static constexpr double powersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,
                                           1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19,
                                           1e20, 1e21, 1e22, 1e23, 1e24, 1e25, 1e26, 1e27};
  static_assert(std::size(powersOfTen) == maxCheckedPower + 1);
  const double approximate =
      power < 0 ? static_cast<double>(digits) / powersOfTen[-power] : static_cast<double>(digits) * powersOfTen[power];
  // Its neighbour only when it is not the one, mostly it is; and then the one on the side
  // where the decimal lies. It is positive and finite: its neighbours are the doubles whose
  // bits are one less and one more.
  const auto bits = std::bit_cast<std::uint64_t>(approximate);
  if (!scaled->Set(approximate, power)) return false;
  const int side = scaled->Side(digits);
  if (side == 0) {
    *value = approximate;
    return true;
  }
  const double neighbour = std::bit_cast<double>(side < 0 ? bits - 1 : bits + 1);
  if (!scaled->Set(neighbour, power) || !scaled->ReadsBack(digits)) return false;
  *value = neighbour;
  return true;
}

// Whether `digits` (16 or 17 of them) times 10^power, which read back as the double that
// `scaled` holds, are already the digits that WriteNumber writes for it: no decimal of
// fewer digits reads back as the value, and no other of as many is nearer to it.
// Producers that write doubles write them so, and the check costs a few shifts where the
// search for the digits costs hundreds of instructions.
bool isShortestNearest(std::uint64_t digits, const Scaled& scaled) {
  const std::uint64_t last = digits % 10;
  if (last == 0) return false;
  const Wide unit = scaled.Unit();
  const Wide x = scaled.Scale(digits);
  // A shorter decimal that reads back would lie between the nearest ones of a digit less
  // on either side, which would read back too.
  const Wide below = x - unit * last;
  if (scaled.ReadsBackScaled(below) || scaled.ReadsBackScaled(below + unit * 10)) return false;
  // Nearest of its length: the value lies strictly between the halfway points to the
  // decimals of as many digits on either side.
  return scaled.HalfBelow(2 * x - unit) && scaled.HalfAbove(2 * x + unit);
}

// isShortestNearest for a double found another way, when it can tell.
bool isShortestNearest(std::uint64_t digits, std::int64_t power, double value) {
  Scaled scaled;
  return power >= -maxCheckedPower && power <= maxCheckedPower &&
         scaled.Set(std::fabs(value), static_cast<int>(power)) && isShortestNearest(digits, scaled);
}

// Room that layOut may read past the start of the digits it is given.
constexpr std::size_t digitsRoom = 2 * maxNumberLength;

// Lays out the sign and shortest digits of a non-zero number whose first digit stands for
// 10^exponent, at out, which has room for maxNumberLength bytes; `digits` may be read for
// digitsRoom bytes. A number is a few short runs of variable length, copied here as
// whole registers into scratch and out as one block: calls to copy each of them would
// cost more than the rest of the writing.
char* layOut(bool negative, const char* digits, std::size_t count, int exponent, char* out) {
  char scratch[3 * maxNumberLength];
  char* o = scratch;
  *o = '-';
  o += negative ? 1 : 0;
  // Runs of at most 21 bytes, ending within the first 2 * maxNumberLength of scratch.
  const auto put = [&o](const char* from, std::size_t n) {
    std::memcpy(o, from, maxNumberLength);
    o += n;
  };
  const auto zeros = [&o](std::size_t n) {
    std::memset(o, '0', maxNumberLength);
    o += n;
  };
  if (exponent >= 21 || exponent < -6) {
    *o++ = digits[0];
    if (count > 1) {
      *o++ = '.';
      put(digits + 1, count - 1);
    }
    *o++ = 'e';
    *o++ = exponent < 0 ? '-' : '+';
    o = std::to_chars(o, o + 4, exponent < 0 ? -exponent : exponent).ptr;
  } else if (exponent < 0) {
    *o++ = '0';
    *o++ = '.';
    zeros(static_cast<std::size_t>(-exponent - 1));
    put(digits, count);
  } else if (const auto integerDigits = static_cast<std::size_t>(exponent) + 1; count <= integerDigits) {
    put(digits, count);
    zeros(integerDigits - count);
  } else {
    put(digits, integerDigits);
    *o++ = '.';
    put(digits + integerDigits, count - integerDigits);
  }
  std::memcpy(out, scratch, maxNumberLength);
  return out + (o - scratch);
}

// The eight decimal digits of v, below 10^8, as text in the eight bytes of a little-endian
// store: the halves, quarters and eighths split off in lanes of one register, each by a
// multiplication in place of a division.
std::uint64_t eightDigits(std::uint32_t v) {
  std::uint64_t x = std::uint64_t{v / 10000} | std::uint64_t{v % 10000} << 32;
  const std::uint64_t hundreds = ((x * 10486) >> 20) & 0x0000007F0000007F;
  x = hundreds | (x - hundreds * 100) << 16;
  const std::uint64_t tens = ((x * 103) >> 10) & 0x000F000F000F000F;
  x = tens | (x - tens * 10) << 8;
  x |= 0x3030303030303030;
  if constexpr (std::endian::native != std::endian::little) x = __builtin_bswap64(x);
  return x;
}

constexpr std::array<std::uint64_t, 20> integerPowersOfTen = [] {
  std::array<std::uint64_t, 20> powers{};
  std::uint64_t p = 1;
  for (auto& power : powers) {
    power = p;
    p *= 10;
  }
  return powers;
}();

// How many decimal digits v > 0 has.
int digitCount(std::uint64_t v) {
  // 1233 / 4096 is just above log10(2): a first guess one short at most.
  const int guess = (static_cast<int>(std::bit_width(v)) * 1233) >> 12;
  return guess + (guess < 20 && v >= integerPowersOfTen[static_cast<std::size_t>(guess)] ? 1 : 0);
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
    p = readDigits(p, last, &digits);
  }
  const char* const integerEnd = p;
  const char* fraction = p;
  if (p != last && *p == '.') {
    fraction = ++p;
    if (p == last || !isDigit(*p)) return nullptr;
    p = readDigits(p, last, &digits);
  }
  const char* const fractionEnd = p;
  std::int64_t exponent = 0;
  p = readExponent(p, last, &exponent);
  if (p == nullptr) return nullptr;
  const char* const end = p;

  number->negative = negative;
  const std::int64_t count = (integerEnd - integer) + (fractionEnd - fraction);
  const std::int64_t power = exponent - (fractionEnd - fraction);
  // The digits as they stand are the shortest form of the value.
  const auto keepDigits = [&] {
    number->decimal = true;
    number->digits = digits;
    number->power = static_cast<int>(power);
    number->asWritten = end == fractionEnd && (fraction == fractionEnd || fractionEnd[-1] != '0') &&
                        !isTooSmallForPlain(integer, integerEnd, fraction, fractionEnd);
    return end;
  };
  if (count <= 19 && digits < shortDigitsLimit && power >= -maxExactPower && power <= maxExactPower) {
    return keepDigits();
  }
  if (count <= 19 && digits >= shortDigitsLimit && digits < longDigitsLimit && power >= -maxCheckedPower &&
      power <= maxCheckedPower) {
    Scaled scaled;
    if (double v = 0; nearestDouble(digits, static_cast<int>(power), &v, &scaled)) {
      number->value = negative ? -v : v;
      if (isShortestNearest(digits, scaled)) return keepDigits();
      number->decimal = false;
      number->asWritten = false;
      return end;
    }
  }

  number->decimal = false;
  number->asWritten = false;
  const auto [parsed, ec] = std::from_chars(first, end, number->value, std::chars_format::general);
  if (parsed != end) return nullptr;
  if (ec == std::errc()) {
    if (count <= 19 && digits >= shortDigitsLimit && digits < longDigitsLimit &&
        isShortestNearest(digits, power, number->value)) {
      return keepDigits();
    }
    return end;
  }
  if (ec != std::errc::result_out_of_range) return nullptr;
  if (!isUnderflow(integer, integerEnd, fraction, fractionEnd, exponent)) return nullptr;
  number->value = negative ? -0.0 : 0.0;
  return end;
}

const char* CheckNumber(const char* first, const char* last) {
  const char* p = first;
  if (p != last && *p == '-') ++p;
  if (p == last || !isDigit(*p)) return nullptr;
  // The power of ten of the first digit that is not zero, as far as the digits tell.
  std::int64_t magnitude = -1;
  bool nonZero = *p != '0';
  if (*p == '0') {
    ++p;
  } else {
    const char* const integer = p;
    p = SkipDigits(p, last);
    magnitude = p - integer - 1;
  }
  if (p != last && *p == '.') {
    const char* const fraction = ++p;
    if (p == last || !isDigit(*p)) return nullptr;
    if (!nonZero) {
      while (p != last && *p == '0') ++p;
      if (p != last && isDigit(*p)) {
        nonZero = true;
        magnitude = fraction - p - 1;
      }
    }
    p = SkipDigits(p, last);
  }
  std::int64_t exponent = 0;
  p = readExponent(p, last, &exponent);
  if (p == nullptr) return nullptr;
  // Below 1e308 every number is within the range of doubles; only those beyond need their
  // value.
  if (!nonZero || magnitude + exponent < 308) return p;
  Number number;
  return ReadNumber(first, last, &number);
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
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[digitsRoom];
  std::size_t count = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  const bool negativeExponent = p[1] == '-';
  int exponent = 0;
  std::from_chars(p + 2, sci.ptr, exponent);
  return layOut(negative, digits, count, negativeExponent ? -exponent : exponent, out);
}

char* WriteDecimal(bool negative, std::uint64_t digits, int power, char* out) {
  if (digits == 0) {
    if (negative) *out++ = '-';
    *out++ = '0';
    return out;
  }
  for (; digits % 10 == 0; digits /= 10) ++power;
  // All twenty digits that a 64-bit number may have, leading zeros and all, then the room
  // that layOut reads past them.
  char text[24 + digitsRoom];
  const std::uint64_t high = digits / 100'000'000;
  const std::uint64_t parts[] = {eightDigits(static_cast<std::uint32_t>(high / 100'000'000)),
                                 eightDigits(static_cast<std::uint32_t>(high % 100'000'000)),
                                 eightDigits(static_cast<std::uint32_t>(digits % 100'000'000))};
  std::memcpy(text, parts, sizeof parts);
  const int count = digitCount(digits);
  const char* const first = text + 24 - count;
  return layOut(negative, first, static_cast<std::size_t>(count), count - 1 + power, out);
}

}  // namespace kvd::json
