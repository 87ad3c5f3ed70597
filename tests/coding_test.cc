/*
 * Checks encoders and decoders for big-endian integers, UTF-8 and decimal text against results
 * written out by hand. The Append functions add to a string passed by reference, while the Encode
 * functions write into a caller's buffer and return the position after the last byte written,
 * which the tests use for chaining, for measuring and as the end for decoding. Tables concentrate
 * on the edges of each range, where a wrong mask, shift or comparison shows first.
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

// 0x01020304 has four different bytes, so any swap shows, while 0x7FFFFFFF and 0x80000000 lie on
// either side of the sign bit.
TEST(CodingTest, BigEndian32) {
  const struct {
    std::uint32_t value;
    std::string bytes;
  } cases[] = {
      {0, Hex("00 00 00 00")},
      {0x01020304, Hex("01 02 03 04")},
      {0xFF, Hex("00 00 00 FF")},
      {0x7FFFFFFF, Hex("7F FF FF FF")},
      {0x80000000, Hex("80 00 00 00")},
      {0xFFFFFFFF, Hex("FF FF FF FF")},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendBigEndian32(out, c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    // The same four bytes are decoded through a char pointer and through AsBytes; a decoder that
    // widened a negative char without masking it would spoil the higher bits.
    EXPECT_EQ(DecodeBigEndian32(c.bytes.data()), c.value);
    EXPECT_EQ(DecodeBigEndian32(AsBytes(c.bytes).data()), c.value);
  }
}

// Values above 32 bits catch a shift done in a 32-bit type, which would lose or misplace the upper
// four bytes.
TEST(CodingTest, BigEndian64) {
  const struct {
    std::uint64_t value;
    std::string bytes;
  } cases[] = {
      {0, Hex("00 00 00 00 00 00 00 00")},
      {0x0102030405060708, Hex("01 02 03 04 05 06 07 08")},
      {0xFF, Hex("00 00 00 00 00 00 00 FF")},
      {0x7FFFFFFFFFFFFFFF, Hex("7F FF FF FF FF FF FF FF")},
      {0x8000000000000000, Hex("80 00 00 00 00 00 00 00")},
      {0xFFFFFFFFFFFFFFFF, Hex("FF FF FF FF FF FF FF FF")},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendBigEndian64(out, c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    EXPECT_EQ(DecodeBigEndian64(c.bytes.data()), c.value);
    EXPECT_EQ(DecodeBigEndian64(AsBytes(c.bytes).data()), c.value);
  }
}

TEST(CodingTest, EncodeWritesOnlyItsOwnBytes) {
  std::string buffer(14, '.');
  // Starts at index 1 so that the dots at index 0 and index 13 stay as markers on both sides of
  // the 12 bytes written.
  char* end = EncodeBigEndian32(buffer.data() + 1, 0x01020304);
  EXPECT_EQ(end, buffer.data() + 5);
  // Continues from the returned end, with no gap between the two integers.
  end = EncodeBigEndian64(end, 0x05060708090A0B0C);
  EXPECT_EQ(end, buffer.data() + 13);
  EXPECT_EQ(buffer, "." + Hex("01 02 03 04 05 06 07 08 09 0A 0B 0C") + ".");
}

TEST(CodingTest, DecodeUTF8) {
  const struct {
    std::string_view bytes;
    // Counts only the first sequence: C3 A9 80 gives 2, leaving the stray 80 for the caller's next
    // step.
    std::size_t length;  // 0: no well-formed sequence starts here
    // A failed decode reports 0 here as well, which is also the value of a real NUL, so the length
    // must be looked at first.
    char32_t codePoint;
  } cases[] = {
      {"", 0, 0},
      {"A", 1, U'A'},
      {"\x7F", 1, 0x7F},
      {{"\0", 1}, 1, 0},
      // Two bytes: C0 and C1 only start overlong forms.
      {"\xC2\x80", 2, 0x80},
      {"\xDF\xBF", 2, 0x7FF},
      {"\xC0\x80", 0, 0},
      {"\xC1\xBF", 0, 0},
      // Three bytes: E0 needs A0 and above, ED stops before the surrogates.
      {"\xE0\xA0\x80", 3, 0x800},
      {"\xE0\x9F\xBF", 0, 0},
      {"\xED\x9F\xBF", 3, 0xD7FF},
      {"\xED\xA0\x80", 0, 0},
      {"\xED\xBF\xBF", 0, 0},
      {"\xEE\x80\x80", 3, 0xE000},
      {"\xEF\xBF\xBF", 3, 0xFFFF},
      // Four bytes: F0 needs 90 and above, F4 stops at U+10FFFF, F5 and above start nothing.
      {"\xF0\x90\x80\x80", 4, 0x10000},
      {"\xF0\x8F\xBF\xBF", 0, 0},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xF4\x90\x80\x80", 0, 0},
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xFF", 0, 0},
      // Stray and missing continuation bytes.
      {"\x80", 0, 0},
      {"\xBF\x80", 0, 0},
      {"\xC3\x28", 0, 0},
      {"\xE2\x82\x28", 0, 0},
      {"\xF0\x9F\x98\x28", 0, 0},
      // Cut short by the end of the text.
      {"\xC3", 0, 0},
      {"\xE2\x82", 0, 0},
      {"\xF0\x9F\x98", 0, 0},
      // What follows a sequence is not part of it.
      {"\xC3\xA9\x80", 2, 0xE9},
      {"\xE2\x82\xAC\xE2", 3, 0x20AC},
  };
  for (const auto& c : cases) {
    const DecodedUTF8 d = DecodeUTF8(c.bytes);
    // PrintToString makes bytes that may be malformed readable in a failure message. The leading
    // colons are needed because plain testing would find kvd::testing from inside this namespace.
    EXPECT_EQ(d.length, c.length) << ::testing::PrintToString(std::string(c.bytes));
    EXPECT_EQ(d.codePoint, c.codePoint) << ::testing::PrintToString(std::string(c.bytes));
    // Takes the text as a pair of pointers, start and one past the last byte, and must match the
    // length found by the decoder.
    EXPECT_EQ(UTF8Length(c.bytes.data(), c.bytes.data() + c.bytes.size()), c.length);
  }
}

TEST(CodingTest, UTF8EndCutsSequenceInsideBuffer) {
  // The bytes after `end` belong to someone else, however well they would fit.
  const std::string_view euro = "\xE2\x82\xAC";
  // Only E2 82 lies before end, and a sequence that is cut short counts as none, not as two bytes.
  EXPECT_EQ(UTF8Length(euro.data(), euro.data() + 2), 0u);
  EXPECT_EQ(DecodeUTF8(euro.substr(0, 2)).length, 0u);
  // An empty range gives 0 without a lead byte to look at.
  EXPECT_EQ(UTF8Length(euro.data(), euro.data()), 0u);
  static_assert(DecodeUTF8("\xE2\x82\xAC").codePoint == 0x20AC);
}

// Encodes a code point, then decodes the bytes back. The length is compared with a number from the
// table as well, since a round trip alone would also accept an overlong form that both sides
// agreed on.
TEST(CodingTest, EncodeUTF8RoundTrips) {
  const struct {
    char32_t codePoint;
    std::size_t length;
  } cases[] = {
      {0, 1},       {0x7F, 1},     {0x80, 2},     {0x7FF, 2},     {0x800, 3},      {0xD7FF, 3},
      {0xE000, 3},  {0xFFFD, 3},   {0xFFFF, 3},   {0x10000, 4},   {0x10FFFF, 4},
  };
  for (const auto& c : cases) {
    char buffer[MaxUTF8Length];
    const char* end = EncodeUTF8(buffer, c.codePoint);
    // The cast is there because C++20 streams refuse char32_t; as an integer it prints in hex. A
    // wrong length ends the test before end is used as a limit.
    ASSERT_EQ(static_cast<std::size_t>(end - buffer), c.length) << std::hex << static_cast<std::uint32_t>(c.codePoint);
    const DecodedUTF8 d = DecodeUTF8(buffer, end);
    EXPECT_EQ(d.length, c.length) << std::hex << static_cast<std::uint32_t>(c.codePoint);
    EXPECT_EQ(d.codePoint, c.codePoint);
  }
  // Decoding the constant shows it to be U+FFFD, and the size check below shows that no further
  // bytes follow.
  const DecodedUTF8 replacement = DecodeUTF8(ReplacementCharacter);
  EXPECT_EQ(replacement.codePoint, 0xFFFDu);
  EXPECT_EQ(replacement.length, ReplacementCharacter.size());
}

// Keeps the caller's type, so signed and unsigned values both reach AppendDecimal unchanged.
template <typename T>
std::string decimal(T value) {
  std::string out;
  AppendDecimal(out, value);
  return out;
}

std::string padded(std::uint64_t value, std::size_t minWidth) {
  char buffer[MaxDecimalLength];
  // Builds the string from the range between the buffer and the returned end, as no terminating
  // NUL is relied on. A minWidth above MaxDecimalLength would not fit.
  return std::string(buffer, EncodeDecimal(buffer, value, minWidth));
}

TEST(CodingTest, Decimal) {
  EXPECT_EQ(decimal(0), "0");
  EXPECT_EQ(decimal(9u), "9");
  EXPECT_EQ(decimal(10u), "10");
  EXPECT_EQ(decimal(99), "99");
  EXPECT_EQ(decimal(100), "100");
  // 20 digits, as many characters as the lowest int64_t takes with its minus sign.
  EXPECT_EQ(decimal(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(decimal(-1), "-1");
  EXPECT_EQ(decimal(std::numeric_limits<std::int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(decimal(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  // The longest text takes all of the room, and writes nothing past it.
  char buffer[MaxDecimalLength + 1];
  // The byte after the allowed room is set beforehand, so a write one too far, such as a
  // terminating NUL, would be noticed.
  buffer[MaxDecimalLength] = '.';
  EXPECT_EQ(EncodeDecimal(buffer, std::numeric_limits<std::int64_t>::min()), buffer + MaxDecimalLength);
  EXPECT_EQ(buffer[MaxDecimalLength], '.');

  EXPECT_EQ(padded(0, 2), "00");
  EXPECT_EQ(padded(5, 2), "05");
  EXPECT_EQ(padded(59, 2), "59");
  // Padding never shortens: three digits stay three although the width is 2.
  EXPECT_EQ(padded(123, 2), "123");
  EXPECT_EQ(padded(7, 4), "0007");
  EXPECT_EQ(padded(12345, 4), "12345");
  EXPECT_EQ(padded(0, 0), "0");
  // 19 zeros and a 1 fill the buffer in padded to its last character.
  EXPECT_EQ(padded(1, 20), "00000000000000000001");
}

}  // namespace
}  // namespace kvd::coding
