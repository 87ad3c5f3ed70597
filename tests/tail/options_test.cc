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

ParsedOptions parse(const std::vector<std::string>& args, std::string* diagnostics = nullptr) {
  cli::StringSink err;
  ParsedOptions parsed = ParseOptions(args, err);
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
  EXPECT_FALSE(defaults.options.follow || defaults.options.count || defaults.options.poll || defaults.options.pid);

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
  };
  for (const auto& c : starts) {
    const ParsedOptions got = parse(c.args);
    ASSERT_EQ(got.outcome, cli::ParseOutcome::Ok) << c.args[1];
    EXPECT_EQ(got.options.start.kind, c.kind) << c.args[1];
    EXPECT_EQ(got.options.start.count, c.count) << c.args[1];
  }

  const ParsedOptions all =
      parse({"-f", "-pos", "q.pos", "-count", "3", "-poll", "500ms", "-pid", "42", "-json", "q.log"});
  ASSERT_EQ(all.outcome, cli::ParseOutcome::Ok);
  EXPECT_EQ(all.options.start.kind, Start::Kind::Position);
  EXPECT_EQ(all.options.start.pos, "q.pos");
  EXPECT_TRUE(all.options.follow);
  EXPECT_EQ(all.options.count, 3);
  EXPECT_EQ(all.options.poll, 500ms);
  EXPECT_EQ(all.options.pid, 42);
  EXPECT_EQ(all.options.output, Output::JSONLines);
  EXPECT_EQ(parse({"-raw", "q.log"}).options.output, Output::Raw);

  // -pos needs no position file: the operand that ends the arguments, and a queue file
  // however many follow, are never one.
  const struct {
    std::vector<std::string> args;
    std::string pos;
    std::vector<std::string> files;
  } positions[] = {
      {{"-pos", "o.b.p"}, "", {"o.b.p"}},
      {{"-json", "-pos", "/q/o.b.p"}, "", {"/q/o.b.p"}},
      {{"-pos", "o.b.p.1.pos", "o.b.p.1.log"}, "o.b.p.1.pos", {"o.b.p.1.log"}},
      {{"-pos", "-f", "o.b.p"}, "", {"o.b.p"}},
      {{"-pos", "/q/o.b.p.1.log", "/q/o.b.p.2.log"}, "", {"/q/o.b.p.1.log", "/q/o.b.p.2.log"}},
  };
  for (const auto& c : positions) {
    const std::string label = ::testing::PrintToString(c.args);
    const ParsedOptions got = parse(c.args);
    ASSERT_EQ(got.outcome, cli::ParseOutcome::Ok) << label;
    EXPECT_EQ(got.options.start.kind, Start::Kind::Position) << label;
    EXPECT_EQ(got.options.start.pos, c.pos) << label;
    EXPECT_EQ(got.options.files, c.files) << label;
  }
}

TEST(TailOptionsTest, UsageErrors) {
  const struct {
    std::vector<std::string> args;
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
      {{"-offset", "-1", "q.log"}, "invalid value \"-1\" for -offset: a byte offset"},
      {{"-count", "x", "q.log"}, "invalid value \"x\" for -count: a number of records"},
      {{"-poll", "5", "q.log"}, "invalid value \"5\" for -poll: a duration such as 500ms or 2s"},
      {{"-pid", "0", "q.log"}, "invalid value \"0\" for -pid: a process ID"},
      {{"-x", "q.log"}, "flag provided but not defined: -x"},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(parse(c.args, &err).outcome, cli::ParseOutcome::Error) << c.firstLine;
    EXPECT_EQ(err.substr(0, err.find('\n')), c.firstLine);
    EXPECT_NE(err.find("Usage of kvd-tail:\n  kvd-tail [options] FILE...\n  kvd-tail [options] QUEUE\n"),
              std::string::npos)
        << c.firstLine;
  }
  std::string help;
  EXPECT_EQ(parse({"-h"}, &help).outcome, cli::ParseOutcome::Help);
  EXPECT_NE(help.find("Exit status: 0 done, 2 usage error"), std::string::npos) << help;
}

}  // namespace
}  // namespace kvd::tail
