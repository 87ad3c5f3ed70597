/*
 * Feeds argument lists to ParseOptions and compares the outcome, the parsed fields and the
 * diagnostics with tables of expected values. Every case goes through one helper, which supplies
 * in-memory sinks and hands back the error text on request. Accepted lists are checked field by
 * field; refused ones must give the error outcome and a message that matches to the last byte.
 */
#include "kvd/tail/options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kvd/cli/sink.h"

namespace kvd::tail {
namespace {

using namespace std::chrono_literals;

// Text sent to the output sink is dropped, so a test here sees the parsed result and, when it
// passes a string, what went to the error sink. That string is overwritten, not appended to.
ParsedOptions parse(const std::vector<std::string>& args, std::string* diagnostics = nullptr) {
  cli::StringSink out;
  cli::StringSink err;
  ParsedOptions parsed = ParseOptions(args, out, err);
  if (diagnostics != nullptr) *diagnostics = err.Text();
  return parsed;
}

TEST(TailOptionsTest, WhereToStartAndWhatToPrint) {
  const ParsedOptions defaults = parse({"q.log"});
  ASSERT_EQ(defaults.outcome, cli::ParseOutcome::Ok);
  EXPECT_EQ(defaults.options.files, std::vector<std::string>{"q.log"});
  EXPECT_EQ(defaults.options.start.kind, Start::Kind::Last);
  EXPECT_EQ(defaults.options.start.count, 10);
  EXPECT_EQ(defaults.options.output, Output::Listing);
  const Following& following = defaults.options.following;
  // The chain relies on each member testing false while its option is absent. A failure says that
  // one of the four was set, but not which.
  EXPECT_FALSE(following.follow || following.count || following.poll || following.pid);

  // Each row gives the start kind and count its arguments must produce. A bare N is Last and +K is
  // From, so "25" gives Last 25 while "+1" gives From 1. Values may be hexadecimal (0x17 is 1*16 +
  // 7 = 23) or grouped by commas in threes (263,697 is 263697), and the file may stand before the
  // options.
  const struct {
    std::vector<std::string> args;
    Start::Kind kind;
    int64_t count;
  } starts[] = {
      {{"-n", "0", "q.log"}, Start::Kind::Last, 0},
      {{"-n", "25", "q.log"}, Start::Kind::Last, 25},
      {{"-n", "+1", "q.log"}, Start::Kind::From, 1},
      {{"-n=+7", "q.log"}, Start::Kind::From, 7},
      {{"-offset", "0x17", "q.log"}, Start::Kind::Offset, 23},
      {{"q.log", "-offset", "263,697"}, Start::Kind::Offset, 263697},
      {{"-n", "1,000", "q.log"}, Start::Kind::Last, 1000},
      {{"-n", "+1,000", "q.log"}, Start::Kind::From, 1000},
  };
  for (const auto& c : starts) {
    const ParsedOptions got = parse(c.args);
    // The assertion is fatal, so the fields of a failed parse are never compared. Labels use
    // args[1], which means every row needs at least two arguments.
    ASSERT_EQ(got.outcome, cli::ParseOutcome::Ok) << c.args[1];
    EXPECT_EQ(got.options.start.kind, c.kind) << c.args[1];
    EXPECT_EQ(got.options.start.count, c.count) << c.args[1];
  }

  // One start and one output choice go together with all the following options. Here q.pos is
  // taken as the position file because q.log is still to come as the operand.
  const ParsedOptions all =
      parse({"-f", "-pos", "q.pos", "-count", "3", "-poll", "500ms", "-pid", "42", "-json", "q.log"});
  ASSERT_EQ(all.outcome, cli::ParseOutcome::Ok);
  EXPECT_EQ(all.options.start.kind, Start::Kind::Position);
  EXPECT_EQ(all.options.start.pos, "q.pos");
  EXPECT_TRUE(all.options.following.follow);
  EXPECT_EQ(all.options.following.count, 3);
  EXPECT_EQ(all.options.following.poll, 500ms);
  EXPECT_EQ(all.options.following.pid, 42);
  EXPECT_EQ(all.options.output, Output::JSONLines);
  EXPECT_EQ(parse({"-raw", "q.log"}).options.output, Output::Raw);

  // -pos needs no position file: the operand that ends the arguments, and a queue file
  // however many follow, are never one.
  const struct {
    std::vector<std::string> args;
    // Empty when the argument after -pos was left as an operand, or when nothing followed -pos.
    std::string pos;
    std::vector<std::string> files;
  } positions[] = {
      {{"-pos", "o.b.p"}, "", {"o.b.p"}},
      {{"-json", "-pos", "/q/o.b.p"}, "", {"/q/o.b.p"}},
      {{"-pos", "o.b.p.1.pos", "o.b.p.1.log"}, "o.b.p.1.pos", {"o.b.p.1.log"}},
      {{"-pos", "-f", "o.b.p"}, "", {"o.b.p"}},
      {{"-pos", "/q/o.b.p.1.log", "/q/o.b.p.2.log"}, "", {"/q/o.b.p.1.log", "/q/o.b.p.2.log"}},
      // Wherever the options stand, the last operand stays one.
      {{"-pos", "o.b.p", "-count", "5"}, "", {"o.b.p"}},
      {{"-pos", "o.b.p.1.pos", "-f", "o.b.p.1.log"}, "o.b.p.1.pos", {"o.b.p.1.log"}},
      {{"o.b.p", "-pos"}, "", {"o.b.p"}},
  };
  for (const auto& c : positions) {
    const std::string label = ::testing::PrintToString(c.args);
    const ParsedOptions got = parse(c.args);
    ASSERT_EQ(got.outcome, cli::ParseOutcome::Ok) << label;
    // The kind is Position even where pos is empty, so it is the kind, not the string, that tells
    // whether -pos was given.
    EXPECT_EQ(got.options.start.kind, Start::Kind::Position) << label;
    EXPECT_EQ(got.options.start.pos, c.pos) << label;
    EXPECT_EQ(got.options.files, c.files) << label;
  }
}

TEST(TailOptionsTest, UsageErrors) {
  const struct {
    std::vector<std::string> args;
    // The message without the help hint and line feed, which the loop below appends to every row.
    std::string firstLine;
  } cases[] = {
      {{}, "missing FILE or QUEUE: name the queue file or queue to read"},
      {{"-f"}, "missing FILE or QUEUE: name the queue file or queue to read"},
      {{"-n", "5", "-offset", "23", "q.log"}, "-n, -pos and -offset each say where to start: give at most one of them"},
      {{"-pos", "p", "-n", "+1", "q.log"}, "-n, -pos and -offset each say where to start: give at most one of them"},
      {{"-json", "-raw", "q.log"}, "-json and -raw each choose the output: give at most one of them"},
      {{"-n", "-3", "q.log"}, "invalid value \"-3\" for -n: a count N, or +K for record K on (K from 1)"},
      {{"-n", "+0", "q.log"}, "invalid value \"+0\" for -n: a count N, or +K for record K on (K from 1)"},
      {{"-n", "ten", "q.log"}, "invalid value \"ten\" for -n: a count N, or +K for record K on (K from 1)"},
      {{"-offset", "-1", "q.log"}, "invalid value \"-1\" for -offset: a whole number, 0 or more"},
      {{"-count", "x", "q.log"}, "invalid value \"x\" for -count: a whole number, 0 or more"},
      {{"-poll", "5", "q.log"}, "invalid value \"5\" for -poll: a duration such as 500ms or 2s"},
      {{"-pid", "0", "q.log"}, "invalid value \"0\" for -pid: a whole number from 1 to 2147483647"},
      {{"-count", "1,00", "q.log"}, "invalid value \"1,00\" for -count: a whole number, 0 or more"},
      {{"-x", "q.log"}, "unknown option -x"},
  };
  // Several rows sit just past an accepted form: "+0" where "+1" is the least, "1,00" where
  // "1,000" passes, and "5" for -poll without a unit. A value such as "-3" or "-1" is consumed by
  // the option before it, so the complaint is about that value and not about an unknown option.
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(parse(c.args, &err).outcome, cli::ParseOutcome::Error) << c.firstLine;
    // Comparing the whole text also proves that exactly one line was written.
    EXPECT_EQ(err, c.firstLine + " (kvd-tail -h for help)\n");
  }
}

}  // namespace
}  // namespace kvd::tail
