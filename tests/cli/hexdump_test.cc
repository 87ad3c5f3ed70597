/*
 * Pins down the exact text of a hexdump for bytes that begin at a given offset: 16-byte rows
 * aligned to multiples of 16, a text column beside them, and a caret line under the marked byte.
 * One table holds the inputs with the full expected text, and a single loop compares them
 * character by character, so even one space more or less fails.
 */
#include "kvd/cli/hexdump.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "kvd/testing/bytes.h"

namespace kvd::cli {
namespace {

using testing::AsBytes;

TEST(HexdumpTest, LayoutAndMark) {
  const struct {
    const char* label;
    int64_t start;
    std::string bytes;
    // An absolute offset like start, not an index into bytes: 0x25 with start 0x1c is bytes[9],
    // the H in column 5 of row 0x20. When it falls outside the bytes, as 0x44 does after 0x40 to
    // 0x43, no caret line is expected.
    int64_t mark;
    size_t indent;
    std::string_view want;
  } cases[] = {
      {"aligned row, mark on its first byte", 0x10, std::string("~\0\0\0\x05~hello", 11), 0x10, 0,
       "00000010  7e 00 00 00 05 7e 68 65  6c 6c 6f                 |~....~hello     |\n"
       "          ^^                                                 ^\n"},
      {"unaligned start, mark past the middle, rows cut on both sides", 0x1c,
       std::string("\x00\x0b"
                   "ABCDEFGHIJ~\x00\x00",
                   15),
       0x25, 0,
       "00000010                                       00 0b 41 42  |            ..AB|\n"
       "00000020  43 44 45 46 47 48 49 4a  7e 00 00                 |CDEFGHIJ~..     |\n"
       "                         ^^                                       ^\n"},
      {"offset 0, mark on the last byte of a full row", 0, testing::Hex("78797a7b7c7d7e7f 8081828384858687"), 0xf, 0,
       "00000000  78 79 7a 7b 7c 7d 7e 7f  80 81 82 83 84 85 86 87  |xyz{|}~.........|\n"
       "                                                        ^^                  ^\n"},
      {"mark outside the bytes", 0x40, "~~~~", 0x44, 0,
       "00000040  7e 7e 7e 7e                                       |~~~~            |\n"},
      {"offsets above 32 bits", 0x100000005, "\x7e\xff", 0x100000006, 0,
       "100000000                 7e ff                              |     ~.         |\n"
       "                             ^^                                     ^\n"},
      {"indented", 0x33, "ab", 0x33, 4,
       "    00000030           61 62                                    |   ab           |\n"
       "                       ^^                                           ^\n"},
      {"no bytes", 0x10, "", 0x10, 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Hexdump(c.start, AsBytes(c.bytes), c.mark, c.indent), c.want) << c.label;
}

}  // namespace
}  // namespace kvd::cli
