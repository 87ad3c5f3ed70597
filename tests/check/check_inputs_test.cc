#include "kvd/check/inputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kvd/check/options.h"
#include "kvd/cli/sink.h"
#include "kvd/testing/test_env.h"

namespace kvd::check {
namespace {

using kvd::testing::TestEnv;

TEST(QueueFileOrderTest, SortsByFieldsWithNumericFieldThree) {
  // Listed in the order they must come out; shuffled below.
  const std::vector<std::string> ordered = {
      "a.b.c.2.log",  "a.b.c.010.log" /* equal values fall back to the bytes */,
      "a.b.c.10.log", "a.b.c.x.log",
      "a.b.d.1.log",  "a.c.a.1.log",
      "b.a.a.1.log",  ".z.a.a.1.log" /* the leading dot belongs to the source */,
  };
  std::vector<std::string> sorted = ordered;
  std::reverse(sorted.begin(), sorted.end());
  std::sort(sorted.begin(), sorted.end(), QueueFileOrder);
  std::vector<std::string> expected = ordered;
  // ".z" sorts before "a" byte-wise.
  std::rotate(expected.begin(), expected.end() - 1, expected.end());
  EXPECT_EQ(sorted, expected);
}

// Numbers by value and other values as text, mixed, must still give one order, whatever
// order the directory lists them in.
TEST(QueueFileOrderTest, IsATotalOrder) {
  std::vector<std::string> names = {"s.d.m.1a.log", "s.d.m.10.log", "s.d.m.2.log", "s.d.m.02.log", "s.d.m.b.log"};
  std::sort(names.begin(), names.end());
  const std::vector<std::string> ordered = {"s.d.m.02.log", "s.d.m.2.log", "s.d.m.10.log", "s.d.m.1a.log",
                                            "s.d.m.b.log"};
  do {
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end(), QueueFileOrder);
    ASSERT_EQ(sorted, ordered);
  } while (std::next_permutation(names.begin(), names.end()));
}

TEST(QueueFileOrderTest, HugeNumbersCompareByValue) {
  EXPECT_TRUE(QueueFileOrder("s.d.m.99999999999999999999.log", "s.d.m.100000000000000000000.log"));
  EXPECT_FALSE(QueueFileOrder("s.d.m.100000000000000000000.log", "s.d.m.99999999999999999999.log"));
}

TEST(SiblingPositionFileTest, ReplacesTheFinalLog) {
  EXPECT_EQ(SiblingPositionFile("/q/s.d.m.1.log"), "/q/s.d.m.1.pos");
  EXPECT_EQ(SiblingPositionFile("/q/s.d.m.1.catalog"), "/q/s.d.m.1.catapos");
  EXPECT_EQ(SiblingPositionFile("/q/s.d.m.1.log.bak"), "");
}

TEST(CollectInputsTest, DirectoriesOpenIntoTheirQueueFilesInOrder) {
  TestEnv env;
  auto& fs = env.Mem();
  fs.AddFile("/q/s.d.m.10.log", "");
  fs.AddFile("/q/s.d.m.9.log", "");
  fs.AddFile("/q/s.d.m.9.pos", "");
  fs.AddFile("/q/notes.txt", "");
  fs.AddDirectory("/q/x.y.z.1.log");  // named like one, but no regular file
  fs.AddSymlink("/q/l.d.m.1.log", "s.d.m.9.log");
  fs.AddDirectory("/empty");
  fs.AddFile("/other/odd-name.log", "");
  fs.SetWorkingDirectory("/other");

  const Inputs inputs = CollectInputs({"/q", "odd-name.log", "/empty", "/missing"}, env);
  std::vector<std::string> paths;
  for (const Input& input : inputs.files) paths.push_back(input.path + (input.nameOK ? "" : " (name)"));
  EXPECT_EQ(paths, (std::vector<std::string>{"/q/l.d.m.1.log", "/q/s.d.m.9.log", "/q/s.d.m.10.log",
                                             "/other/odd-name.log (name)", "/missing (name)"}));
  EXPECT_EQ(inputs.emptyDirectories, std::vector<std::string>{"/empty"});
  EXPECT_TRUE(inputs.errors.empty());
}

TEST(CheckOptionsTest, UsageErrors) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string firstLine;
  };
  const Case cases[] = {
      {"no path", {"-json"}, "missing PATH: name at least one queue file or directory"},
      {"negative context", {"-context", "-1", "/q"}, "invalid value -1 for -context: must not be negative"},
      {"unknown option", {"-x", "/q"}, "flag provided but not defined: -x"},
  };
  for (const Case& c : cases) {
    cli::StringSink err;
    const ParsedOptions parsed = ParseOptions(c.args, err);
    EXPECT_EQ(parsed.outcome, cli::ParseOutcome::Error) << c.label;
    EXPECT_EQ(err.Text().substr(0, err.Text().find('\n')), c.firstLine) << c.label;
    EXPECT_NE(err.Text().find("Usage of kvd-check:\n  kvd-check [options] PATH...\n"), std::string::npos) << c.label;
  }
}

TEST(CheckOptionsTest, PathsFollowTheOptions) {
  cli::StringSink err;
  const std::vector<std::string> args = {"-q", "-context=0", "a", "-json"};
  const ParsedOptions parsed = ParseOptions(args, err);
  ASSERT_EQ(parsed.outcome, cli::ParseOutcome::Ok);
  EXPECT_TRUE(parsed.options.quiet);
  EXPECT_EQ(parsed.options.context, 0);
  // As with every single-dash command, options end at the first path.
  EXPECT_EQ(parsed.options.paths, (std::vector<std::string>{"a", "-json"}));
}

}  // namespace
}  // namespace kvd::check
