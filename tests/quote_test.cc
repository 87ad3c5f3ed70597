#include "kvd/cli/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace kvd::cli {
namespace {

struct QuoteCase {
  std::string input;
  std::string want;
};

TEST(QuoteTest, Cases) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"abc 123", R"("abc 123")"},
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      // Bytes that start no valid sequence, each escaped on its own: a stray
      // continuation byte, a cut-short sequence, an overlong form, an encoded
      // surrogate, a code point past U+10FFFF, and C0/F5/FF.
      {"a\x80z", R"("a\x80z")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xf5\xff", R"("\xf5\xff")"},
      // Printable non-ASCII stays as it is: letters, marks, symbols, punctuation.
      {"\xc3\xa9\xe6\x97\xa5\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe6\x97\xa5\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"e\xcc\x81\xe2\x80\x94", "\"e\xcc\x81\xe2\x80\x94\""},
      // Only U+0020 counts among the spaces; other separators, format characters and
      // C1 controls are not printable.
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      // Above U+FFFF: a format character and a noncharacter.
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf0\x9f\xbf\xbe", R"("\U0001fffe")"},
      // A valid sequence right after an invalid byte is still decoded.
      {"\xff\xc3\xa9", "\"\\xff\xc3\xa9\""},
  };
  for (const QuoteCase& c : cases) {
    EXPECT_EQ(Quote(c.input), c.want) << "input bytes: " << testing::PrintToString(c.input);
  }
}

}  // namespace
}  // namespace kvd::cli
