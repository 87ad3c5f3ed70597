/*
 * Checks the conversions between values and bytes: big-endian integers, UTF-8 and decimal text.
 * The encoders write into a buffer of the caller's and return the position after their last byte,
 * so calls can be chained and the length is a subtraction. The Append forms add to a string
 * instead. Most tests walk a table of edge values in both directions, and several put a marker
 * byte next to the buffer to catch a write outside it.
 */
#include "kvd/coding/coding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "kvd/testing/bytes.h"

namespace kvd::coding {
namespace {

using kvd::testing::AsBytes;
using kvd::testing::Hex;

TEST(CodingTest, BigEndian32) {
  const struct {
    const char* what;
    std::uint32_t value;
    std::string bytes;
  } cases[] = {
      {"zero", 0, Hex("00 00 00 00")},
      {"the byte order", 0x01020304, Hex("01 02 03 04")},
      {"the lowest byte alone", 0xFF, Hex("00 00 00 FF")},
      {"the largest signed value", 0x7FFFFFFF, Hex("7F FF FF FF")},
      {"the top bit alone", 0x80000000, Hex("80 00 00 00")},
      {"every bit", 0xFFFFFFFF, Hex("FF FF FF FF")},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendBigEndian32(&out, c.value);
    EXPECT_EQ(out, c.bytes) << c.what;
    EXPECT_EQ(DecodeBigEndian32(c.bytes.data()), c.value) << c.what;
    // Decoded once from char and once from the bytes AsBytes gives. Where char is signed, a byte
    // such as FF has to be widened as unsigned, or its sign would fill the higher bits and
    // 000000FF would come out as FFFFFFFF.
    EXPECT_EQ(DecodeBigEndian32(AsBytes(c.bytes).data()), c.value) << c.what;
  }
}

TEST(CodingTest, BigEndian64) {
  const struct {
    const char* what;
    std::uint64_t value;
    std::string bytes;
  } cases[] = {
      {"zero", 0, Hex("00 00 00 00 00 00 00 00")},
      {"the byte order", 0x0102030405060708, Hex("01 02 03 04 05 06 07 08")},
      {"the lowest byte alone", 0xFF, Hex("00 00 00 00 00 00 00 FF")},
      {"the largest signed value", 0x7FFFFFFFFFFFFFFF, Hex("7F FF FF FF FF FF FF FF")},
      {"the top bit alone", 0x8000000000000000, Hex("80 00 00 00 00 00 00 00")},
      {"every bit", 0xFFFFFFFFFFFFFFFF, Hex("FF FF FF FF FF FF FF FF")},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendBigEndian64(&out, c.value);
    EXPECT_EQ(out, c.bytes) << c.what;
    EXPECT_EQ(DecodeBigEndian64(c.bytes.data()), c.value) << c.what;
    EXPECT_EQ(DecodeBigEndian64(AsBytes(c.bytes).data()), c.value) << c.what;
  }
}

TEST(CodingTest, EncodeWritesOnlyItsOwnBytes) {
  // One marker byte, 4 + 8 bytes of numbers and one more marker make 14. The second call starts
  // where the first one ended, so a wrong return value would also spoil the bytes compared at the
  // end.
  std::string buffer(14, '.');
  char* end = EncodeBigEndian32(buffer.data() + 1, 0x01020304);
  EXPECT_EQ(end, buffer.data() + 5);
  end = EncodeBigEndian64(end, 0x05060708090A0B0C);
  EXPECT_EQ(end, buffer.data() + 13);
  EXPECT_EQ(buffer, "." + Hex("01 02 03 04 05 06 07 08 09 0A 0B 0C") + ".");
}

// A length of 0 is what tells a failure, not the code point: NUL decodes to code point 0 as well,
// but with length 1. A malformed sequence gives 0 as a whole, however many of its first bytes were
// good.
TEST(CodingTest, DecodeUTF8) {
  const struct {
    const char* what;
    std::string_view bytes;
    std::size_t length;  // 0: no well-formed sequence starts here
    char32_t codePoint;
  } cases[] = {
      {"no bytes", "", 0, 0},
      {"ASCII", "A", 1, U'A'},
      {"the last ASCII byte", "\x7F", 1, 0x7F},
      {"NUL", {"\0", 1}, 1, 0},
      // Two bytes: C0 and C1 only start overlong forms.
      {"the smallest two-byte sequence", "\xC2\x80", 2, 0x80},
      {"the largest two-byte sequence", "\xDF\xBF", 2, 0x7FF},
      {"overlong after C0", "\xC0\x80", 0, 0},
      {"overlong after C1", "\xC1\xBF", 0, 0},
      // Three bytes: E0 needs A0 and above, ED stops before the surrogates.
      {"the smallest three-byte sequence", "\xE0\xA0\x80", 3, 0x800},
      {"overlong after E0", "\xE0\x9F\xBF", 0, 0},
      {"the last code point before the surrogates", "\xED\x9F\xBF", 3, 0xD7FF},
      {"the first surrogate", "\xED\xA0\x80", 0, 0},
      {"the last surrogate", "\xED\xBF\xBF", 0, 0},
      {"the first code point after the surrogates", "\xEE\x80\x80", 3, 0xE000},
      {"the largest three-byte sequence", "\xEF\xBF\xBF", 3, 0xFFFF},
      // Four bytes: F0 needs 90 and above, F4 stops at U+10FFFF, F5 and above start nothing.
      {"the smallest four-byte sequence", "\xF0\x90\x80\x80", 4, 0x10000},
      {"overlong after F0", "\xF0\x8F\xBF\xBF", 0, 0},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"F5", "\xF5\x80\x80\x80", 0, 0},
      {"FF", "\xFF", 0, 0},
      // Stray and missing continuation bytes.
      {"a stray continuation byte", "\x80", 0, 0},
      {"two stray continuation bytes", "\xBF\x80", 0, 0},
      {"a two-byte sequence missing its continuation", "\xC3\x28", 0, 0},
      {"a three-byte sequence missing its last continuation", "\xE2\x82\x28", 0, 0},
      {"a four-byte sequence missing its last continuation", "\xF0\x9F\x98\x28", 0, 0},
      // Cut short by the end of the text.
      {"a two-byte sequence cut short", "\xC3", 0, 0},
      {"a three-byte sequence cut short", "\xE2\x82", 0, 0},
      {"a four-byte sequence cut short", "\xF0\x9F\x98", 0, 0},
      // What follows a sequence is not part of it.
      {"a stray byte after a sequence", "\xC3\xA9\x80", 2, 0xE9},
      {"a lead byte after a sequence", "\xE2\x82\xAC\xE2", 3, 0x20AC},
  };
  for (const auto& c : cases) {
    const DecodedUTF8 d = DecodeUTF8(c.bytes);
    EXPECT_EQ(d.length, c.length) << c.what;
    EXPECT_EQ(d.codePoint, c.codePoint) << c.what;
    // UTF8Length has to agree with the decoder on each case, since callers may use it to step over
    // text without decoding.
    EXPECT_EQ(UTF8Length(c.bytes.data(), c.bytes.data() + c.bytes.size()), c.length) << c.what;
  }
}

TEST(CodingTest, UTF8EndCutsSequenceInsideBuffer) {
  // The bytes after `end` belong to someone else, however well they would fit.
  const std::string_view euro = "\xE2\x82\xAC";
  EXPECT_EQ(UTF8Length(euro.data(), euro.data() + 2), 0u);
  EXPECT_EQ(DecodeUTF8(euro.substr(0, 2)).length, 0u);
  // An empty range gives 0, as text cut inside a sequence does.
  EXPECT_EQ(UTF8Length(euro.data(), euro.data()), 0u);
  // Evaluated by the compiler, so the decoder has to stay usable in constant expressions.
  static_assert(DecodeUTF8("\xE2\x82\xAC").codePoint == 0x20AC);
}

// Covers the first and last code point of each length, with the surrogates D800 to DFFF left out
// because the decoder refuses them.
TEST(CodingTest, EncodeUTF8RoundTrips) {
  const struct {
    const char* what;
    char32_t codePoint;
    std::size_t length;
  } cases[] = {
      {"NUL", 0, 1},
      {"the last one-byte code point", 0x7F, 1},
      {"the first two-byte code point", 0x80, 2},
      {"the last two-byte code point", 0x7FF, 2},
      {"the first three-byte code point", 0x800, 3},
      {"the last code point before the surrogates", 0xD7FF, 3},
      {"the first code point after the surrogates", 0xE000, 3},
      {"the replacement character", 0xFFFD, 3},
      {"the last three-byte code point", 0xFFFF, 3},
      {"the first four-byte code point", 0x10000, 4},
      {"the last code point", 0x10FFFF, 4},
  };
  for (const auto& c : cases) {
    // The longest sequence fills this buffer exactly, so there is no terminating NUL and the
    // decoder has to be given the end.
    char buffer[maxUtF8Length];
    const char* end = EncodeUTF8(buffer, c.codePoint);
    ASSERT_EQ(static_cast<std::size_t>(end - buffer), c.length) << c.what;
    const DecodedUTF8 d = DecodeUTF8(buffer, end);
    EXPECT_EQ(d.length, c.length) << c.what;
    EXPECT_EQ(d.codePoint, c.codePoint) << c.what;
  }
  // The constant holds the encoded bytes, so this ties them to U+FFFD and leaves nothing behind
  // them.
  const DecodedUTF8 replacement = DecodeUTF8(replacementCharacter);
  EXPECT_EQ(replacement.codePoint, 0xFFFDu);
  EXPECT_EQ(replacement.length, replacementCharacter.size());
}

template <typename T>
std::string decimal(T value) {
  std::string out;
  AppendDecimal(&out, value);
  return out;
}

// The buffer limits `minWidth` as well: padding counts towards the room, and the 20 digits of
// padded(1, 20) use up all of it.
std::string padded(std::uint64_t value, std::size_t minWidth) {
  char buffer[maxDecimalLength];
  return std::string(buffer, EncodeDecimal(buffer, value, minWidth));
}

TEST(CodingTest, Decimal) {
  EXPECT_EQ(decimal(0), "0");
  EXPECT_EQ(decimal(9u), "9");
  EXPECT_EQ(decimal(10u), "10");
  EXPECT_EQ(decimal(99), "99");
  EXPECT_EQ(decimal(100), "100");
  EXPECT_EQ(decimal(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(decimal(-1), "-1");
  EXPECT_EQ(decimal(std::numeric_limits<std::int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(decimal(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  // The longest text takes all of the room, and writes nothing past it.
  char buffer[maxDecimalLength + 1];
  buffer[maxDecimalLength] = '.';
  // "-9223372036854775808" has 20 characters, as many as the largest unsigned value, so the sign
  // needs no room beyond that.
  EXPECT_EQ(EncodeDecimal(buffer, std::numeric_limits<std::int64_t>::min()), buffer + maxDecimalLength);
  EXPECT_EQ(buffer[maxDecimalLength], '.');

  EXPECT_EQ(padded(0, 2), "00");
  EXPECT_EQ(padded(5, 2), "05");
  EXPECT_EQ(padded(59, 2), "59");
  // The width is a minimum: longer numbers are written in full, and a width of 0 still gives one
  // digit for zero.
  EXPECT_EQ(padded(123, 2), "123");
  EXPECT_EQ(padded(7, 4), "0007");
  EXPECT_EQ(padded(12345, 4), "12345");
  EXPECT_EQ(padded(0, 0), "0");
  EXPECT_EQ(padded(1, 20), "00000000000000000001");
}

// The digits go eight at a time, so the faults to fear sit where a number gains a digit or
// a group of eight, and in the room past the text: checked against the standard library's
// text on either side of every power of ten, for every width of integer.
template <typename T>
void expectDecimalAsStandard(T value) {
  char buffer[maxDecimalLength + 1];
  // A marker in the one byte past the allowed room, checked again after the call.
  buffer[maxDecimalLength] = '.';
  const char* const end = EncodeDecimal(buffer, value);
  // The unary plus promotes small types to int, so a failing int8_t is printed as a number and not
  // as a character.
  EXPECT_EQ(std::string(static_cast<const char*>(buffer), end), std::to_string(value)) << +value;
  EXPECT_EQ(buffer[maxDecimalLength], '.') << +value;
}

TEST(CodingTest, DecimalAtEveryLength) {
  // No condition here, since 10^19 is the last power that fits and multiplying it again would
  // wrap; the break at the end of the body stops the loop.
  for (std::uint64_t power = 1;; power *= 10) {
    // For 10^19 the last two sums wrap around, which is defined for unsigned values and merely
    // gives other numbers to test.
    for (const std::uint64_t v : {power - 1, power, power + 1, power * 2 - 1, power * 9 + power / 2}) {
      expectDecimalAsStandard(v);
      expectDecimalAsStandard(static_cast<std::int64_t>(v));
      // None of these values is 2^63, whose negation would not fit.
      expectDecimalAsStandard(-static_cast<std::int64_t>(v));
      // The narrower casts may cut the value. That does no harm, because the expected text is made
      // from the same cut value.
      expectDecimalAsStandard(static_cast<std::uint32_t>(v));
      expectDecimalAsStandard(static_cast<std::int32_t>(v));
      expectDecimalAsStandard(static_cast<std::int16_t>(v));
    }
    // The largest value divided by 10 is about 1.8 * 10^18, so 10^18 goes on to 10^19 and the loop
    // ends there.
    if (power > std::numeric_limits<std::uint64_t>::max() / 10) break;
  }
  // Eight digits exactly, sixteen with zeros inside both groups, and a 1 followed by sixteen
  // zeros: a group of eight must keep its leading zeros, even when it is all zeros.
  for (const std::uint64_t v : {std::uint64_t{12345678}, std::uint64_t{1020304050607080},
                                std::uint64_t{10000000000000000}, std::numeric_limits<std::uint64_t>::max() - 1}) {
    expectDecimalAsStandard(v);
  }
  // The smallest value of a signed type has no positive counterpart in that type, so its digits
  // cannot come from simply negating it there.
  expectDecimalAsStandard(std::numeric_limits<std::int32_t>::min());
  expectDecimalAsStandard(std::numeric_limits<std::int8_t>::min());
  expectDecimalAsStandard(std::numeric_limits<std::uint8_t>::max());
}

}  // namespace
}  // namespace kvd::coding
