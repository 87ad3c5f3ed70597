/*
 * Pins down the integer syntax that ParseFlagInt accepts, and the usage text and argument
 * consumption of FlagSet. The integer tests are tables run in a loop, one pairing text with its
 * value and one pairing text with its error message. The FlagSet tests register flags against
 * local variables, then compare the whole usage text or the index where parsing stopped.
 */
#include "kvd/cli/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kvd::cli {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

struct IntCase {
  std::string text;
  int64_t want;
};

TEST(ParseFlagIntTest, Accepted) {
  // The prefix picks the base, and a bare leading zero means octal, so "010" is 8. One underscore
  // may separate digits or follow the prefix: "-0x_1f" is -31. "-0x8000000000000000" has to fit
  // although the same digits without the sign do not, so the range check depends on the sign.
  const IntCase cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+7", 7},
      {"-5", -5},
      {"1234567890", 1234567890},
      {"010", 8},
      {"00", 0},
      {"0_7", 7},
      {"0x10", 16},
      {"0XfF", 255},
      {"-0x_1f", -31},
      {"0o17", 15},
      {"0O_7", 7},
      {"0b101", 5},
      {"-0b1_1", -3},
      {"0B1", 1},
      {"1_0", 10},
      {"1_000_000", 1000000},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"0x7fffffffffffffff", kMax},
      {"-0x8000000000000000", kMin},
      {"0000000000000000000000000000001", 1},
  };
  for (const IntCase& c : cases) {
    const Result<int64_t> got = ParseFlagInt(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got.value(), c.want) << c.text;
  }
}

struct IntErrorCase {
  std::string text;
  std::string error;
};

TEST(ParseFlagIntTest, Rejected) {
  // The NUL case needs its explicit length of 2, because a plain literal would end at the NUL and
  // become the valid "1". "08" fails on syntax, since the leading zero selects octal, while
  // 9223372036854775808 is well formed but one above kMax.
  const IntErrorCase cases[] = {
      {"", "parse error"},
      {"+", "parse error"},
      {"-", "parse error"},
      {"+-1", "parse error"},
      {"abc", "parse error"},
      {" 1", "parse error"},
      {"1 ", "parse error"},
      {"1.0", "parse error"},
      {"1e3", "parse error"},
      {"08", "parse error"},
      {"0x", "parse error"},
      {"0xg", "parse error"},
      {"0o8", "parse error"},
      {"0b2", "parse error"},
      {"0a", "parse error"},
      {"_1", "parse error"},
      {"1_", "parse error"},
      {"1__0", "parse error"},
      {"0x_", "parse error"},
      {"0_", "parse error"},
      {"0_x1", "parse error"},
      {"-_1", "parse error"},
      {std::string("1\0", 2), "parse error"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"0x8000000000000000", "value out of range"},
      {"18446744073709551616", "value out of range"},
      {"99999999999999999999999999999", "value out of range"},
      // The syntax is checked to the end even after the value has overflowed.
      {"99999999999999999999999999999x", "parse error"},
  };
  for (const IntErrorCase& c : cases) {
    const Result<int64_t> got = ParseFlagInt(c.text);
    // PrintToString quotes and escapes the text, so blanks and the NUL stay visible in a failure
    // message.
    ASSERT_FALSE(got.ok()) << testing::PrintToString(c.text);
    EXPECT_EQ(got.error().message(), c.error) << testing::PrintToString(c.text);
  }
}

TEST(FlagSetTest, UsageLayoutAndDefaults) {
  std::string s1, s2, s3;
  int64_t i1 = 0, i2 = 0;
  bool b1 = false, b2 = false;
  FlagSet flags("prog");
  // Flags are registered out of order on purpose, because the usage text sorts them by byte value:
  // "Big" comes before "count", and "s" before "str".
  flags.AddString("zeta", &s1, "a \"b\"\n", "quoted default");
  flags.AddString("s", &s2, "", "short string");
  flags.AddBool("v", &b1, false, "short bool\nsecond line");
  flags.AddInt64("n", &i1, -3, "int default");
  flags.AddInt64("count", &i2, 0, "zero int");
  flags.AddBool("Big", &b2, true, "capital sorts first");
  flags.AddString("str", &s3, "x", "");

  // Defaults are in place before parsing.
  EXPECT_EQ(s1, "a \"b\"\n");
  EXPECT_EQ(i1, -3);
  EXPECT_TRUE(b2);

  // Defaults of "", 0 and false are left out. Only -v, one letter with no type name, has its help
  // on the same line; a newline in help text continues at the common indent.
  EXPECT_EQ(flags.Usage(),
            "Usage of prog:\n"
            "  -Big\n"
            "    \tcapital sorts first (default true)\n"
            "  -count int\n"
            "    \tzero int\n"
            "  -n int\n"
            "    \tint default (default -3)\n"
            "  -s string\n"
            "    \tshort string\n"
            "  -str string\n"
            "    \t (default \"x\")\n"
            "  -v\tshort bool\n"
            "    \tsecond line\n"
            "  -zeta string\n"
            "    \tquoted default (default \"a \\\"b\\\"\\n\")\n");
}

TEST(FlagSetTest, RestPointsAtFirstLeftOverArgument) {
  struct Case {
    std::vector<std::string> args;
    size_t rest;
  };
  // In {"-s", "-v", "-"} the string flag takes "-v" as its value and the lone "-" stops parsing,
  // so rest is 2. A "--" is consumed once: in the last case the second one is left over, again at
  // index 2.
  const Case cases[] = {
      {{}, 0},
      {{"-v"}, 1},
      {{"-v", "x", "-v"}, 1},
      {{"-s", "-v", "-"}, 2},
      {{"--", "-v"}, 1},
      {{"-v", "--", "--"}, 2},
  };
  for (const Case& c : cases) {
    std::string s;
    bool v = false;
    FlagSet flags("prog");
    flags.AddString("s", &s, "", "");
    flags.AddBool("v", &v, false, "");
    StringSink diagnostics;
    const ParseResult got = flags.Parse(c.args, diagnostics);
    EXPECT_EQ(got.outcome, ParseOutcome::Ok) << testing::PrintToString(c.args);
    EXPECT_EQ(got.rest, c.rest) << testing::PrintToString(c.args);
    EXPECT_EQ(diagnostics.str(), "");
  }
}

}  // namespace
}  // namespace kvd::cli
