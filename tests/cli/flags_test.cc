/*
 * Checks the command line from single numbers up to whole option tables. ParseFlagInt and
 * ParseNumber are tried alone; a FlagSet is given variables to fill, and its Parse writes into
 * them, reports an outcome and tells where the left-over arguments begin. Sets built with a name
 * alone stop at the first operand, while the one in Typed uses the GNU style, in which options and
 * operands mix. The tests compare the variables, the exact text on each sink, the usage text and
 * the option table.
 */
#include "kvd/cli/flags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kvd/base/str_cat.h"
#include "kvd/cli/duration.h"

namespace kvd::cli {
namespace {

constexpr int64_t int64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t int64Max = std::numeric_limits<int64_t>::max();

struct IntCase {
  const char* what;
  std::string text;
  int64_t want;
};

// What follows the sign picks the base: "010" is octal 8 and "-0x_1f" is -(16 + 15) = -31. An
// underscore may stand between digits or right after the prefix, and the leading 0 of octal counts
// as one, so "0_7" is 7. The smallest value has the magnitude 2^63, one more than the largest, so
// the range test has to take the sign into account.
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
    // An assertion that ends the test, because the next line reads a value that a failed parse
    // does not have.
    ASSERT_TRUE(got.Ok()) << c.what << ": " << got.Err().Message();
    EXPECT_EQ(got.Value(), c.want) << c.what;
  }
}

struct IntErrorCase {
  const char* what;
  // A std::string, not a C string, so that a case can carry a NUL byte: "1\0" with length 2 must
  // be refused, where a C string would end after the 1 and pass.
  std::string text;
  std::string error;
};

// Malformed text and a number that does not fit give different messages. Malformed wins when both
// apply, so the digits have to be read to the end before "value out of range" may be reported.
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

// Options are listed in byte order of their names, not in the order they were added, which puts
// the capital of -Big first. A default of false, 0 or "" is left out, and a string default is
// shown quoted and escaped. The one-letter boolean -v has its help on the same line after a tab;
// the others start theirs on a new line, and a second line of help gets the same indent.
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

// The index `rest` counts from the start of the arguments. In {"-s", "-v", "-"} the -v is taken as
// the value of -s, so v stays false and parsing stops at index 2. A "--" is stepped over, which is
// why {"--", "-v"} gives 1, but a second "--" is left as an operand.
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
    // Three states: nullopt when the option is absent, "" when it is given without a value, and
    // otherwise the value.
    std::optional<std::string> value;
    size_t rest;
  };
  // In the last case the first -o takes "v", since more arguments follow it. The second -o has
  // just "x" after it, leaves that as the operand and resets the value to "", so `rest` is 3. With
  // "-o=" the value is settled as empty, and "x" stays an operand even though "y" follows.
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
    // Starts out filled, so the "not given" case shows that an old value is cleared and does not
    // pass for one from the command line.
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

// Commas must part the digits into groups of three after a first group of one to three that is not
// a lone 0, and they do not mix with underscores. Text without commas may still use a base prefix:
// "0x17" is 16 + 7 = 23.
TEST(ParseNumberTest, GroupedThousands) {
  const struct {
    std::string text;
    std::optional<int64_t> want;
  } cases[] = {
      {"263,697", 263697},
      {"1,000", 1000},
      {"-1,000,000", -1000000},
      {"+12,345", 12345},
      {"999", 999},
      {"0x17", 23},
      {"1,00", std::nullopt},
      {"1,0000", std::nullopt},
      {"1000,000", std::nullopt},
      {",100", std::nullopt},
      {"100,", std::nullopt},
      {"0,100", std::nullopt},
      {"1,,000", std::nullopt},
      {"1_000,000", std::nullopt},
      {"9,223,372,036,854,775,808", std::nullopt},
  };
  for (const auto& c : cases) {
    const Result<int64_t> got = ParseNumber(c.text);
    EXPECT_EQ(got.Ok(), c.want.has_value()) << c.text;
    // Both sides are tested, since a wrongly accepted text has no expected value to dereference;
    // the check above has already reported it.
    if (got.Ok() && c.want) {
      EXPECT_EQ(got.Value(), *c.want) << c.text;
    }
  }
  // The commas do not hide the reason: 2^63 in groups is well formed and fails for its size, not
  // its syntax.
  EXPECT_EQ(ParseNumber("9,223,372,036,854,775,808").Err().Message(), "value out of range");
}

enum class Color {
  Red,
  Green
};

// One flag set of every type, what each holds after a parse written out in one line.
struct Typed {
  int64_t n = 5;
  std::optional<uint32_t> events;
  int64_t size = 0;
  std::chrono::nanoseconds idle = std::chrono::seconds(10);
  // Optional, as `events` is, so that Describe can tell an option that was not given ("-") from
  // one that was given a value.
  std::optional<std::chrono::nanoseconds> poll;
  Color color = Color::Red;
  std::vector<std::string> tags;
  std::optional<int64_t> half;
  std::string dir;
  bool quiet = false;
  std::vector<std::string> operands;
  FlagSet flags{"prog", FlagSet::Style::GNU};

  // The set keeps the addresses of these members and Parse writes through them, so a Typed has to
  // stay where it was built: the flags of a copy would still fill the first one.
  Typed() {
    flags.AddNumber("n", &n, {1, 100}, "Count of things");
    // Both ends of a range are included. The upper one is the largest value the variable can hold,
    // so 4294967296 is refused and does not wrap to 0.
    flags.AddNumber("events", &events, {0, UINT32_MAX}, "Events");
    flags.AddSize("size", &size, "Bytes to keep");
    // The flag after the variable says whether zero is allowed: "-idle 0" is taken, while "-poll
    // 0" is an error.
    flags.AddDuration("idle", &idle, true, "How long");
    flags.AddDuration("poll", &poll, false, "Follow: look this often");
    flags.AddChoice("color", &color, {{"red", Color::Red}, {"green", Color::Green}}, "Colour");
    flags.AddList("tag", &tags, ValueKind::Text, "A tag, again for more");
    flags.AddValue<int64_t>(
        "half", &half.emplace(),
        [](std::string_view text) -> std::optional<int64_t> {
          const Result<int64_t> v = ParseNumber(text);
          // Returning nullopt makes the parse fail, and the text "an even number" given below then
          // completes the message. For "1,000" the result is 500; for "3" it is the error.
          if (!v.Ok() || v.Value() % 2 != 0) return std::nullopt;
          return v.Value() / 2;
        },
        "an even number", "EVEN", "Halved");
    flags.AddPath("dir", &dir, ValueKind::Directory, "Where");
    flags.AddBool("quiet", &quiet, false, "Say nothing");
    flags.SetOperands(&operands, ValueKind::QueueFile);
  }
  std::string Describe() const {
    std::string ops;
    for (const std::string& o : operands) ops += StrCat(" ", o);
    std::string tagText;
    for (const std::string& t : tags) tagText += StrCat(t, ";");
    // DurationText drops fractions, so a poll of 1.5s shows as "poll=1s" here.
    return StrCat("n=", n, " events=", events ? StrCat(*events) : "-", " size=", size, " idle=", DurationText(idle),
                  " poll=", poll ? DurationText(*poll) : "-", " color=", color == Color::Red ? "red" : "green",
                  " tags=", tagText, " half=", *half, " dir=", dir, " quiet=", quiet ? "1" : "0", " |", ops);
  }
};

// Options are found after operands too, with one dash or two, and their values follow after a
// blank or "=". Sizes count in powers of two: 64K is 64 * 1024 = 65536. For an unknown name the
// suggestion comes from a near spelling, as -color for --clor, or from a word of the help, as
// -poll for --follow.
TEST(FlagSetTest, TypedOptions) {
  const std::string defaults = "n=5 events=- size=0 idle=10s poll=- color=red tags= half=0 dir= quiet=0 |";
  const struct {
    const char* label;
    std::vector<std::string> args;
    // What the options hold, or the one line of the error.
    std::string want;
  } cases[] = {
      {"nothing given", {}, defaults},
      {"every type, options among operands",
       {"a",      "-n",     "7",    "--events=4,294,967,295",
        "-size",  "64K",    "b",    "-idle",
        "0",      "--poll", "1.5s", "-color",
        "green",  "-tag",   "x",    "-tag=y",
        "-half",  "1,000",  "-dir", "d",
        "--quiet"},
       "n=7 events=4294967295 size=65536 idle=0s poll=1s color=green tags=x;y; half=500 dir=d quiet=1 | a b"},
      {"a size in MiB",
       {"-size", "1MiB"},
       "n=5 events=- size=1048576 idle=10s poll=- color=red tags= half=0 dir= "
       "quiet=0 |"},
      {"-- ends the options", {"--", "-n", "--"}, defaults + " -n --"},
      {"a lone dash is an operand", {"-", "-quiet=false"}, defaults + " -"},
      {"below the range", {"-n", "0"}, "invalid value \"0\" for -n: a whole number from 1 to 100 (prog -h for help)"},
      {"above the range",
       {"-events", "4294967296"},
       "invalid value \"4294967296\" for -events: a whole number from 0 to 4294967295 (prog -h for help)"},
      {"groups of two",
       {"-n", "1,00"},
       "invalid value \"1,00\" for -n: a whole number from 1 to 100 (prog -h for help)"},
      {"a bad size",
       {"-size", "-1K"},
       "invalid value \"-1K\" for -size: a number of bytes such as 4096, 64K or 1MiB (prog -h for help)"},
      {"a zero duration where none is allowed",
       {"-poll", "0"},
       "invalid value \"0\" for -poll: a duration such as 500ms or 2s (prog -h for help)"},
      {"an unknown choice",
       {"-color", "blue"},
       "invalid value \"blue\" for -color: one of red|green (prog -h for help)"},
      {"the command's own type", {"-half", "3"}, "invalid value \"3\" for -half: an even number (prog -h for help)"},
      {"a bad boolean", {"-quiet=maybe"}, "invalid value \"maybe\" for -quiet: true or false (prog -h for help)"},
      {"a missing value", {"a", "-dir"}, "option -dir needs a value (prog -h for help)"},
      {"a slip of the fingers", {"--clor", "red"}, "unknown option --clor; did you mean -color? (prog -h for help)"},
      {"a word of the help", {"--follow"}, "unknown option --follow; did you mean -poll? (prog -h for help)"},
      {"nothing close", {"--xyzzy"}, "unknown option --xyzzy (prog -h for help)"},
      {"three dashes", {"---n"}, "unknown option ---n (prog -h for help)"},
      {"a name from outside, quoted", {"--\x1b[2J"}, "unknown option \"--\\x1b[2J\" (prog -h for help)"},
      // Compared with no option, whatever its length.
      {"a name far too long to be a slip",
       {"--" + std::string(100000, 'n')},
       "unknown option --" + std::string(100000, 'n') + " (prog -h for help)"},
  };
  for (const auto& c : cases) {
    // A new set for each case, since the variables keep what an earlier parse wrote and the
    // defaults would no longer hold.
    Typed t;
    StringSink out;
    StringSink err;
    const ParseResult got = t.flags.Parse(c.args, out, err);
    // One string stands for either outcome, so a case that parses when it should fail, or the
    // reverse, shows up as a difference in text. Errors end with a newline that the table leaves
    // out.
    const std::string result = got.outcome == ParseOutcome::Ok ? t.Describe() : err.Text();
    EXPECT_EQ(result, got.outcome == ParseOutcome::Ok ? c.want : c.want + "\n") << c.label;
    EXPECT_EQ(out.Text(), "") << c.label;
  }
}

TEST(FlagSetTest, HelpAndVersionOnStandardOutput) {
  for (const std::string arg : {"-h", "-help", "--help", "--version", "-version"}) {
    Typed t;
    StringSink out;
    StringSink err;
    // The operand before does not get in the way, and the bad value after is not reported: the
    // parse ends as soon as it meets the request for help or the version.
    const std::vector<std::string> args = {"a", arg, "-n", "bad"};
    const ParseOutcome got = t.flags.Parse(args, out, err).outcome;
    EXPECT_EQ(err.Text(), "") << arg;
    if (arg.ends_with("version")) {
      EXPECT_EQ(got, ParseOutcome::Version) << arg;
      EXPECT_EQ(out.Text(), StrCat("prog (kvd) ", Version(), "\n"));
    } else {
      EXPECT_EQ(got, ParseOutcome::Help) << arg;
      EXPECT_EQ(out.Text(), t.flags.Usage()) << arg;
    }
  }
  // The version is the project's, three numbers.
  const std::string_view version = Version();
  EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 2) << version;
}

// The table is sorted by name, as the usage text is. In the listing below, "=" marks an option
// that takes a value, which leaves just `quiet` without one, and the choices follow in the order
// they were declared.
TEST(FlagSetTest, TheTableListsWhatIsDeclared) {
  Typed t;
  const OptionTable table = t.flags.Table();
  EXPECT_EQ(table.operands, ValueKind::QueueFile);
  std::string listed;
  for (const OptionEntry& o : table.options) {
    listed += StrCat(o.name, o.arity == OptionEntry::Arity::None ? "" : "=", " ");
    for (const std::string& choice : o.choices) listed += StrCat("<", choice, "> ");
  }
  EXPECT_EQ(listed, "color= <red> <green> dir= events= half= idle= n= poll= quiet size= tag= ");
  // Indexes into the order checked just above: 1 is dir and 4 is idle. An option added to Typed
  // with a name that sorts earlier moves both.
  EXPECT_EQ(table.options[1].kind, ValueKind::Directory);
  EXPECT_EQ(table.options[4].kind, ValueKind::Duration);
}

}  // namespace
}  // namespace kvd::cli
