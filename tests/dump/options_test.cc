/*
 * Checks how ParseOptions turns an argument list into an outcome, an options struct and diagnostic
 * text. The tests run tables of argument lists through the parser, with a new StringSink per row
 * so that text from one row cannot show up in the next. The outcomes differ in what reaches the
 * sink: Ok leaves it empty, Help writes the usage text, and Error writes a message line followed
 * by that same usage text. Help and Error rows compare against one shared constant, so an edit to
 * the parser's usage wording has to be made here too, byte for byte.
 */
#include "kvd/dump/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kvd::dump {
namespace {

using cli::StringSink;

// Byte for byte what users see after -h and after every parse error.
constexpr char usage[] =
    "Usage of kvd-dump:\n"
    "  -file string\n"
    "    \tAbsolute path to .log file (required)\n"
    "  -header\n"
    "    \tPrint header and file metadata (default true)\n"
    "  -limit int\n"
    "    \tMax number of messages to print (0=all)\n"
    "  -pos string\n"
    "    \tOptional path to .pos file for offset\n"
    "  -pretty\n"
    "    \tPretty-print JSON payloads when possible (default true)\n";

// A help request has an outcome of its own, apart from Error, although both print the usage. The
// rows also show that a value given to the help option is accepted and ignored: "-help=1" and
// "--h=whatever" act like a plain "-h".
TEST(ParseOptionsTest, HelpWritesUsageAlone) {
  const struct {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"the short form", {"-h"}},
      {"the long form", {"-help"}},
      {"the long form with two dashes", {"--help"}},
      {"with a value", {"-help=1"}},
      {"with two dashes and any value", {"--h=whatever"}},
      // Options before it are parsed, anything after it is never looked at.
      {"after other options, before an unknown one", {"-file", "x", "-h", "-bogus"}},
  };
  for (const auto& c : cases) {
    StringSink diagnostics;
    EXPECT_EQ(ParseOptions(c.args, diagnostics).outcome, cli::ParseOutcome::Help) << c.what;
    // Comparing the whole text, not just a part, proves that no message line comes before the
    // usage. In the last row it also proves that "-bogus" is not reported.
    EXPECT_EQ(diagnostics.Text(), usage) << c.what;
  }
}

// Each row gives the complete options struct expected, so an option that is absent from the
// arguments is checked for its default: empty strings, limit 0, and both booleans true.
TEST(ParseOptionsTest, Values) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string file;
    std::string pos;
    // Signed, and negative values parse without an error: "-limit -5" yields -5. A 0x prefix
    // selects base 16, so "0x10" yields 16.
    int64_t limit;
    bool header;
    bool pretty;
  };
  // An option that needs a value takes it from after the first "=" or, failing that, from the next
  // argument. So "-file=a=b" gives "a=b", and in "-pos -limit" the second word becomes the value
  // of pos, leaving limit at 0 instead of raising a missing-value error.
  const Case cases[] = {
      {"no arguments", {}, "", "", 0, true, true},
      {"-file with its value next", {"-file", "/q/s.d.m.1.log"}, "/q/s.d.m.1.log", "", 0, true, true},
      {"every option in = form, two dashes or one",
       {"--file=/a", "-pos=p.pos", "--limit=3", "-header=false", "--pretty=0"},
       "/a",
       "p.pos",
       3,
       false,
       false},
      // A value may contain "=" and may look like an option.
      {"values that contain = or look like options", {"-file=a=b", "-pos", "-limit"}, "a=b", "-limit", 0, true, true},
      {"-file takes the next argument whatever it is", {"-file", "-pos"}, "-pos", "", 0, true, true},
      {"empty values", {"-file=", "-pos", ""}, "", "", 0, true, true},
      {"a negative limit", {"-limit", "-5"}, "", "", -5, true, true},
      {"a hexadecimal limit", {"-limit", "0x10"}, "", "", 16, true, true},
      {"the last value wins", {"-file", "a", "-file=b", "-limit", "1", "-limit", "2"}, "b", "", 2, true, true},
      {"booleans: the last form wins", {"-header=false", "-header", "-pretty", "-pretty=f"}, "", "", 0, true, false},
      // A boolean never takes the next argument: "false" stops parsing.
      {"a boolean never takes the next argument", {"-header", "false", "-file", "x"}, "", "", 0, true, true},
      {"-header 0 stops parsing after -pretty=false",
       {"-pretty=false", "-header", "0", "-file", "x"},
       "",
       "",
       0,
       true,
       false},
      // Parsing stops at the first non-option, at a lone "-" and after "--".
      {"a non-option stops parsing", {"/q/s.d.m.1.log", "-file", "x"}, "", "", 0, true, true},
      {"a lone - stops parsing", {"-limit=4", "-", "-file", "x"}, "", "", 4, true, true},
      {"-- stops parsing", {"-limit=4", "--", "-file", "x"}, "", "", 4, true, true},
      {"-- after -- is left over", {"-limit=4", "--", "--"}, "", "", 4, true, true},
      // Left-over arguments are not checked either.
      {"left-over arguments are not checked", {"-file", "x", "y", "-bogus", "---"}, "x", "", 0, true, true},
  };
  for (const Case& c : cases) {
    StringSink diagnostics;
    const ParsedOptions got = ParseOptions(c.args, diagnostics);
    EXPECT_EQ(got.outcome, cli::ParseOutcome::Ok) << c.what;
    // Arguments left over after parsing stops must not produce any text either, so a row such as
    // "x y -bogus ---" passes only if the parser stays silent about the rest.
    EXPECT_EQ(diagnostics.Text(), "") << c.what;
    EXPECT_EQ(got.options.file, c.file) << c.what;
    EXPECT_EQ(got.options.pos, c.pos) << c.what;
    EXPECT_EQ(got.options.limit, c.limit) << c.what;
    EXPECT_EQ(got.options.header, c.header) << c.what;
    EXPECT_EQ(got.options.pretty, c.pretty) << c.what;
  }
}

// Covers the twelve accepted spellings, six for each value. They are a fixed list, not a
// case-insensitive match: ErrorsWriteMessageThenUsage has "tRUE" and "yes" refused.
TEST(ParseOptionsTest, BooleanForms) {
  struct Case {
    const char* what;
    std::string value;
    bool want;
  };
  const Case cases[] = {
      {"true as a digit", "1", true},        {"true as a small letter", "t", true},
      {"true as a capital", "T", true},      {"true as a word", "true", true},
      {"true in capitals", "TRUE", true},    {"true capitalized", "True", true},
      {"false as a digit", "0", false},      {"false as a small letter", "f", false},
      {"false as a capital", "F", false},    {"false as a word", "false", false},
      {"false in capitals", "FALSE", false}, {"false capitalized", "False", false},
  };
  // Both arguments set the same option and the last one wins. For the value "T" the list is
  // "-header=0", "-header=T", and the result must be true; without the first argument, true would
  // also be the default and the row would prove nothing.
  for (const Case& c : cases) {
    // Start from the opposite value so that each form must actually set it.
    const std::vector<std::string> args = {c.want ? "-header=0" : "-header=1", "-header=" + c.value};
    StringSink diagnostics;
    const ParsedOptions got = ParseOptions(args, diagnostics);
    // An unrecognized spelling would end parsing with Error, so this tells a refused form apart
    // from one that was accepted but read as the wrong value.
    EXPECT_EQ(got.outcome, cli::ParseOutcome::Ok) << c.what;
    EXPECT_EQ(got.options.header, c.want) << c.what;
  }
}

// Syntax errors quote the argument as it was typed, while errors about a named option print the
// name with one dash however many were given: "--nope=1" is reported as "-nope", but "---x" stays
// "---x".
TEST(ParseOptionsTest, ErrorsWriteMessageThenUsage) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    // The message without its line end, which the check below adds.
    std::string message;
  };
  // The two kinds of value have different wording: "invalid value ... for flag -limit" for the
  // number, "invalid boolean value ... for -header" for a boolean. The offending value is shown
  // quoted and escaped, so a tab appears as \t, the byte 0xFF as \xff and an inner quote as \".
  // For the limit, text that is no number is a parse error, while a number outside the int64_t
  // range, such as 9223372036854775808, is reported as out of range.
  const Case cases[] = {
      {"three dashes", {"---x"}, "bad flag syntax: ---x"},
      {"an empty name", {"-=5"}, "bad flag syntax: -=5"},
      {"an empty name after two dashes", {"--=x"}, "bad flag syntax: --=x"},
      {"an unknown option", {"-x"}, "flag provided but not defined: -x"},
      {"an unknown option with two dashes and a value", {"--nope=1"}, "flag provided but not defined: -nope"},
      {"names are case sensitive", {"-File"}, "flag provided but not defined: -File"},
      {"-limit without its value", {"-limit"}, "flag needs an argument: -limit"},
      {"-pos without its value, with two dashes", {"-file", "a", "--pos"}, "flag needs an argument: -pos"},
      {"letters as -limit", {"-limit", "abc"}, R"(invalid value "abc" for flag -limit: parse error)"},
      {"an empty -limit", {"-limit="}, R"(invalid value "" for flag -limit: parse error)"},
      {"a blank before the digits", {"-limit", " 1"}, R"(invalid value " 1" for flag -limit: parse error)"},
      {"a trailing underscore", {"-limit=1_"}, R"(invalid value "1_" for flag -limit: parse error)"},
      {"a tab and a byte above ASCII, quoted",
       {"-limit=\t\xff"},
       R"(invalid value "\t\xff" for flag -limit: parse error)"},
      {"one past the largest limit",
       {"-limit", "9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -limit: value out of range)"},
      {"one past the smallest limit",
       {"-limit=-9223372036854775809"},
       R"(invalid value "-9223372036854775809" for flag -limit: value out of range)"},
      {"an empty boolean", {"-header="}, R"(invalid boolean value "" for -header: parse error)"},
      {"yes is no boolean", {"--pretty=yes"}, R"(invalid boolean value "yes" for -pretty: parse error)"},
      {"mixed case is no boolean", {"-pretty=tRUE"}, R"(invalid boolean value "tRUE" for -pretty: parse error)"},
      {"a quoted boolean", {"-header=\"on\""}, R"(invalid boolean value "\"on\"" for -header: parse error)"},
      // The first error ends parsing: neither the later error nor the help request
      // is reached.
      {"the first error ends parsing", {"-x", "-y"}, "flag provided but not defined: -x"},
      {"an error comes before a later -h", {"-limit", "x", "-h"}, R"(invalid value "x" for flag -limit: parse error)"},
  };
  for (const Case& c : cases) {
    StringSink diagnostics;
    EXPECT_EQ(ParseOptions(c.args, diagnostics).outcome, cli::ParseOutcome::Error) << c.what;
    // Equality over the whole text fixes the order, message first and usage second, and shows that
    // only one error is reported even when a later argument is bad as well.
    EXPECT_EQ(diagnostics.Text(), c.message + "\n" + usage) << c.what;
  }
}

}  // namespace
}  // namespace kvd::dump
