/*
 * Runs ParseOptions over tables of argument lists and checks the three things it yields: the
 * outcome, the parsed options and the text left in a StringSink. Arguments are read from left to
 * right: a help request gives Help, a bad option gives Error, and the end of the list or a
 * non-option gives Ok. The sink stays empty on Ok, holds the usage text alone on Help, and one
 * message line followed by the usage on Error. Every case gets its own sink, so text cannot carry
 * over from one case to the next.
 */
#include "kvd/cmd/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kvd::cmd {
namespace {

using cli::StringSink;

// Byte for byte what users see after -h and after every parse error.
constexpr char kUsage[] =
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

// A help request is recognised by name alone, with one or two dashes, and a value attached to it
// is ignored: "-help=1" and "--h=whatever" ask for help just as "-h" does.
TEST(ParseOptionsTest, HelpWritesUsageAlone) {
  const std::vector<std::string> cases[] = {
      {"-h"},
      {"-help"},
      {"--help"},
      {"-help=1"},
      {"--h=whatever"},
      // Options before it are parsed, anything after it is never looked at.
      {"-file", "x", "-h", "-bogus"},
  };
  for (const auto& args : cases) {
    StringSink diagnostics;
    EXPECT_EQ(ParseOptions(args, diagnostics).outcome, cli::ParseOutcome::Help)
        << testing::PrintToString(args);
    // The comparison is exact, so an error message printed in front of the usage would fail here.
    EXPECT_EQ(diagnostics.str(), kUsage) << testing::PrintToString(args);
  }
}

// A missing -file is no parse error: the empty list gives Ok with an empty file, although the
// usage text calls the option required. The fields expected for that list are also the defaults
// that the other cases fall back on.
TEST(ParseOptionsTest, Values) {
  struct Case {
    std::vector<std::string> args;
    std::string file;
    std::string pos;
    int64_t limit;
    bool header;
    bool pretty;
  };
  // An option that takes a value takes the whole next argument when no "=" is attached, so
  // {"-file", "-pos"} sets file to "-pos" and leaves pos empty. An attached value starts after the
  // first "=", which turns "-file=a=b" into "a=b". Integers may carry a sign or a base prefix, so
  // "0x10" gives 16.
  const Case cases[] = {
      {{}, "", "", 0, true, true},
      {{"-file", "/q/s.d.m.1.log"}, "/q/s.d.m.1.log", "", 0, true, true},
      {{"--file=/a", "-pos=p.pos", "--limit=3", "-header=false", "--pretty=0"},
       "/a", "p.pos", 3, false, false},
      // A value may contain "=" and may look like an option.
      {{"-file=a=b", "-pos", "-limit"}, "a=b", "-limit", 0, true, true},
      {{"-file", "-pos"}, "-pos", "", 0, true, true},
      {{"-file=", "-pos", ""}, "", "", 0, true, true},
      {{"-limit", "-5"}, "", "", -5, true, true},
      {{"-limit", "0x10"}, "", "", 16, true, true},
      // The last value wins.
      {{"-file", "a", "-file=b", "-limit", "1", "-limit", "2"}, "b", "", 2, true, true},
      {{"-header=false", "-header", "-pretty", "-pretty=f"}, "", "", 0, true, false},
      // A boolean never takes the next argument: "false" stops parsing.
      {{"-header", "false", "-file", "x"}, "", "", 0, true, true},
      {{"-pretty=false", "-header", "0", "-file", "x"}, "", "", 0, true, false},
      // Parsing stops at the first non-option, at a lone "-" and after "--".
      {{"/q/s.d.m.1.log", "-file", "x"}, "", "", 0, true, true},
      {{"-limit=4", "-", "-file", "x"}, "", "", 4, true, true},
      {{"-limit=4", "--", "-file", "x"}, "", "", 4, true, true},
      {{"-limit=4", "--", "--"}, "", "", 4, true, true},
      // Left-over arguments are not checked either.
      {{"-file", "x", "y", "-bogus", "---"}, "x", "", 0, true, true},
  };
  for (const Case& c : cases) {
    StringSink diagnostics;
    // The options are compared field by field below, so a failure names the field, and the label
    // names the arguments.
    const ParsedOptions got = ParseOptions(c.args, diagnostics);
    const std::string label = testing::PrintToString(c.args);
    EXPECT_EQ(got.outcome, cli::ParseOutcome::Ok) << label;
    EXPECT_EQ(diagnostics.str(), "") << label;
    EXPECT_EQ(got.options.file, c.file) << label;
    EXPECT_EQ(got.options.pos, c.pos) << label;
    EXPECT_EQ(got.options.limit, c.limit) << label;
    EXPECT_EQ(got.options.header, c.header) << label;
    EXPECT_EQ(got.options.pretty, c.pretty) << label;
  }
}

TEST(ParseOptionsTest, BooleanForms) {
  struct Case {
    std::string value;
    bool want;
  };
  // These twelve spellings are matched by exact case: "true", "TRUE" and "True" pass, while "tRUE"
  // is among the errors below.
  const Case cases[] = {
      {"1", true},  {"t", true},  {"T", true},  {"true", true},   {"TRUE", true},   {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"false", false}, {"FALSE", false}, {"False", false},
  };
  for (const Case& c : cases) {
    // Start from the opposite value so that each form must actually set it.
    const std::vector<std::string> args = {c.want ? "-header=0" : "-header=1",
                                           "-header=" + c.value};
    StringSink diagnostics;
    const ParsedOptions got = ParseOptions(args, diagnostics);
    EXPECT_EQ(got.outcome, cli::ParseOutcome::Ok) << c.value;
    EXPECT_EQ(got.options.header, c.want) << c.value;
  }
}

// Messages name the option with one dash however it was typed, so "--nope=1" is reported as
// "-nope". Syntax errors are the exception and quote the whole argument, as in "---x".
TEST(ParseOptionsTest, ErrorsWriteMessageThenUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The two range cases lie one step outside int64_t: its largest value is 9223372036854775807 and
  // its smallest -9223372036854775808. Rejected values are shown quoted and escaped, so a tab and
  // the byte FF appear as \t and \xff.
  const Case cases[] = {
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=5"}, "bad flag syntax: -=5"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-File"}, "flag provided but not defined: -File"},
      {{"-limit"}, "flag needs an argument: -limit"},
      {{"-file", "a", "--pos"}, "flag needs an argument: -pos"},
      {{"-limit", "abc"}, R"(invalid value "abc" for flag -limit: parse error)"},
      {{"-limit="}, R"(invalid value "" for flag -limit: parse error)"},
      {{"-limit", " 1"}, R"(invalid value " 1" for flag -limit: parse error)"},
      {{"-limit=1_"}, R"(invalid value "1_" for flag -limit: parse error)"},
      {{"-limit=\t\xff"}, R"(invalid value "\t\xff" for flag -limit: parse error)"},
      {{"-limit", "9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -limit: value out of range)"},
      {{"-limit=-9223372036854775809"},
       R"(invalid value "-9223372036854775809" for flag -limit: value out of range)"},
      {{"-header="}, R"(invalid boolean value "" for -header: parse error)"},
      {{"--pretty=yes"}, R"(invalid boolean value "yes" for -pretty: parse error)"},
      {{"-pretty=tRUE"}, R"(invalid boolean value "tRUE" for -pretty: parse error)"},
      {{"-header=\"on\""}, R"(invalid boolean value "\"on\"" for -header: parse error)"},
      // The first error ends parsing: neither the later error nor the help request
      // is reached.
      {{"-x", "-y"}, "flag provided but not defined: -x"},
      {{"-limit", "x", "-h"}, R"(invalid value "x" for flag -limit: parse error)"},
  };
  for (const Case& c : cases) {
    StringSink diagnostics;
    EXPECT_EQ(ParseOptions(c.args, diagnostics).outcome, cli::ParseOutcome::Error)
        << testing::PrintToString(c.args);
    EXPECT_EQ(diagnostics.str(), c.message + "\n" + kUsage) << testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace kvd::cmd
