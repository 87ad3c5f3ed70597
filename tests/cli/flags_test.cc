#include "kvd/cli/flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kvd::cli {
namespace {

constexpr int64_t int64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t int64Max = std::numeric_limits<int64_t>::max();

struct IntCase {
  const char* what;
  std::string text;
  int64_t want;
};

TEST(ParseFlagIntTest, Accepted) {
  const IntCase cases[] = {
      {"zero", "0", 0},
      {"negative zero", "-0", 0},
      {"a plus sign", "+7", 7},
      {"a minus sign", "-5", -5},
      {"ten digits", "1234567890", 1234567890},
      {"a leading 0: octal", "010", 8},
      {"octal zero", "00", 0},
      {"an underscore after the octal 0", "0_7", 7},
      {"hexadecimal", "0x10", 16},
      {"hexadecimal in capitals", "0XfF", 255},
      {"negative hexadecimal, an underscore after the prefix", "-0x_1f", -31},
      {"0o octal", "0o17", 15},
      {"0O octal, an underscore after the prefix", "0O_7", 7},
      {"binary", "0b101", 5},
      {"negative binary, an underscore between digits", "-0b1_1", -3},
      {"0B binary", "0B1", 1},
      {"an underscore between digits", "1_0", 10},
      {"underscores between groups", "1_000_000", 1000000},
      {"the largest value", "9223372036854775807", int64Max},
      {"the smallest value", "-9223372036854775808", int64Min},
      {"the largest value in hexadecimal", "0x7fffffffffffffff", int64Max},
      {"the smallest value in hexadecimal", "-0x8000000000000000", int64Min},
      {"many leading zeros", "0000000000000000000000000000001", 1},
  };
  for (const IntCase& c : cases) {
    const Result<int64_t> got = ParseFlagInt(c.text);
    ASSERT_TRUE(got.Ok()) << c.what << ": " << got.Err().Message();
    EXPECT_EQ(got.Value(), c.want) << c.what;
  }
}

struct IntErrorCase {
  const char* what;
  std::string text;
  std::string error;
};

TEST(ParseFlagIntTest, Rejected) {
  const IntErrorCase cases[] = {
      {"nothing", "", "parse error"},
      {"a plus sign alone", "+", "parse error"},
      {"a minus sign alone", "-", "parse error"},
      {"two signs", "+-1", "parse error"},
      {"letters", "abc", "parse error"},
      {"a leading blank", " 1", "parse error"},
      {"a trailing blank", "1 ", "parse error"},
      {"a fraction", "1.0", "parse error"},
      {"an exponent", "1e3", "parse error"},
      {"8 after a leading 0", "08", "parse error"},
      {"a hexadecimal prefix alone", "0x", "parse error"},
      {"a letter past f", "0xg", "parse error"},
      {"8 in 0o octal", "0o8", "parse error"},
      {"2 in binary", "0b2", "parse error"},
      {"a letter after 0", "0a", "parse error"},
      {"a leading underscore", "_1", "parse error"},
      {"a trailing underscore", "1_", "parse error"},
      {"two underscores", "1__0", "parse error"},
      {"an underscore after a prefix alone", "0x_", "parse error"},
      {"an underscore after a 0 alone", "0_", "parse error"},
      {"an underscore inside the prefix", "0_x1", "parse error"},
      {"an underscore after the sign", "-_1", "parse error"},
      {"a NUL after the digits", std::string("1\0", 2), "parse error"},
      {"one past the largest value", "9223372036854775808", "value out of range"},
      {"one past the smallest value", "-9223372036854775809", "value out of range"},
      {"2^63 in hexadecimal", "0x8000000000000000", "value out of range"},
      {"2^64", "18446744073709551616", "value out of range"},
      {"far too many digits", "99999999999999999999999999999", "value out of range"},
      // The syntax is checked to the end even after the value has overflowed.
      {"bad syntax after an overflow", "99999999999999999999999999999x", "parse error"},
  };
  for (const IntErrorCase& c : cases) {
    const Result<int64_t> got = ParseFlagInt(c.text);
    ASSERT_FALSE(got.Ok()) << c.what;
    EXPECT_EQ(got.Err().Message(), c.error) << c.what;
  }
}

TEST(FlagSetTest, UsageLayoutAndDefaults) {
  std::string s1, s2, s3;
  int64_t i1 = 0, i2 = 0;
  bool b1 = false, b2 = false;
  FlagSet flags("prog");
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
    const char* what;
    std::vector<std::string> args;
    size_t rest;
  };
  const Case cases[] = {
      {"no arguments", {}, 0},
      {"an option alone", {"-v"}, 1},
      {"a non-option stops", {"-v", "x", "-v"}, 1},
      {"a lone dash stops, after a value that looks like an option", {"-s", "-v", "-"}, 2},
      {"-- stops and is skipped", {"--", "-v"}, 1},
      {"only the first -- is skipped", {"-v", "--", "--"}, 2},
  };
  for (const Case& c : cases) {
    std::string s;
    bool v = false;
    FlagSet flags("prog");
    flags.AddString("s", &s, "", "");
    flags.AddBool("v", &v, false, "");
    StringSink diagnostics;
    const ParseResult got = flags.Parse(c.args, diagnostics);
    EXPECT_EQ(got.outcome, ParseOutcome::Ok) << c.what;
    EXPECT_EQ(got.rest, c.rest) << c.what;
    EXPECT_EQ(diagnostics.Text(), "") << c.what;
  }
}

// An option whose value may be left out takes the next argument only when an operand
// remains after it, that argument is no option and the caller's test takes it.
TEST(FlagSetTest, AnOptionalValueLeavesTheLastOperand) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::optional<std::string> value;
    size_t rest;
  };
  const Case cases[] = {
      {"not given", {"x"}, std::nullopt, 0},
      {"alone before the last operand", {"-o", "x"}, "", 1},
      {"alone at the end", {"-o"}, "", 1},
      {"with a value before the operand", {"-o", "v", "x"}, "v", 2},
      {"with its value after =", {"-o=v", "x"}, "v", 1},
      {"given empty", {"-o=", "x", "y"}, "", 1},
      {"before an option", {"-o", "-v", "x"}, "", 2},
      {"before a value its test refuses", {"-o", "no.x", "x"}, "", 1},
      {"the last given wins", {"-o", "v", "-o", "x"}, "", 3},
  };
  for (const Case& c : cases) {
    std::optional<std::string> o = "stale";
    bool v = false;
    FlagSet flags("prog");
    flags.AddOptionalString(
        "o", &o, [](std::string_view next) { return !next.starts_with("no."); }, "optional");
    flags.AddBool("v", &v, false, "");
    StringSink diagnostics;
    const ParseResult got = flags.Parse(c.args, diagnostics);
    EXPECT_EQ(got.outcome, ParseOutcome::Ok) << c.what;
    EXPECT_EQ(o, c.value) << c.what;
    EXPECT_EQ(got.rest, c.rest) << c.what;
    EXPECT_EQ(diagnostics.Text(), "") << c.what;
    EXPECT_EQ(flags.Usage(), "Usage of prog:\n  -o [string]\n    \toptional\n  -v\t\n") << c.what;
  }
}

}  // namespace
}  // namespace kvd::cli
