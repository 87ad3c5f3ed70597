#include "kvd/cli/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace kvd::cli {
namespace {

struct QuoteCase {
  const char* what;
  std::string input;
  std::string want;
};

TEST(QuoteTest, Cases) {
  const QuoteCase cases[] = {
      {"nothing", "", R"("")"},
      {"plain text", "abc 123", R"("abc 123")"},
      {"quotation marks and backslashes", "say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"the C escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other control bytes and DEL", std::string("\x00\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      // Bytes that start no valid sequence, each escaped on its own: a stray
      // continuation byte, a cut-short sequence, an overlong form, an encoded
      // surrogate, a code point past U+10FFFF, and C0/F5/FF.
      {"a stray continuation byte", "a\x80z", R"("a\x80z")"},
      {"a sequence cut short", "\xe2\x82", R"("\xe2\x82")"},
      {"an overlong form", "\xc0\xaf", R"("\xc0\xaf")"},
      {"an encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"a code point past U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"F5 and FF", "\xf5\xff", R"("\xf5\xff")"},
      // Printable non-ASCII stays as it is: letters, marks, symbols, punctuation.
      {"a letter, a CJK character, a symbol and an emoji", "\xc3\xa9\xe6\x97\xa5\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xe6\x97\xa5\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"a combining mark and a dash", "e\xcc\x81\xe2\x80\x94", "\"e\xcc\x81\xe2\x80\x94\""},
      // Only U+0020 counts among the spaces; other separators, format characters and
      // C1 controls are not printable.
      {"a no-break space", "\xc2\xa0", R"("\u00a0")"},
      {"a zero-width space", "\xe2\x80\x8b", R"("\u200b")"},
      {"the line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"a C1 control", "\xc2\x85", R"("\u0085")"},
      {"the byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
      {"a private-use character", "\xee\x80\x80", R"("\ue000")"},
      // Above U+FFFF: a format character and a noncharacter.
      {"a format character above U+FFFF", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"a noncharacter above U+FFFF", "\xf0\x9f\xbf\xbe", R"("\U0001fffe")"},
      // A valid sequence right after an invalid byte is still decoded.
      {"a valid sequence right after an invalid byte", "\xff\xc3\xa9", "\"\\xff\xc3\xa9\""},
  };
  for (const QuoteCase& c : cases) {
    EXPECT_EQ(Quote(c.input), c.want) << c.what;
  }
}

TEST(QuoteTest, OnlyWhereNeeded) {
  const QuoteCase cases[] = {
      {"an ordinary path", "/var/spool/q/orders.billing.push.1.log", "/var/spool/q/orders.billing.push.1.log"},
      {"printable non-ASCII", "/q/caf\xc3\xa9.d.m.1.log", "/q/caf\xc3\xa9.d.m.1.log"},
      {"blanks", "/q/my queue/a.b.c.1.log", "/q/my queue/a.b.c.1.log"},
      // Quoted when plain, these would read as quoted names themselves.
      {"a quotation mark", "/q/\"a\".b.c.1.log", R"("/q/\"a\".b.c.1.log")"},
      {"a backslash", "/q/a\\b", R"("/q/a\\b")"},
      {"a forged report line", "/q/x\n  verdict    clean (status 0)", R"q("/q/x\n  verdict    clean (status 0)")q"},
      {"an escape sequence that retitles the terminal", "/q/\x1b]0;owned\x07", R"("/q/\x1b]0;owned\a")"},
      {"a byte of no character",
       "/q/\x9b"
       "2J",
       R"("/q/\x9b2J")"},
      {"a C1 control",
       "/q/\xc2\x9b"
       "2J",
       R"("/q/\u009b2J")"},
  };
  for (const QuoteCase& c : cases) {
    EXPECT_EQ(QuoteIfNeeded(c.input), c.want) << c.what;
  }
}

}  // namespace
}  // namespace kvd::cli
