/*
 * Pins down how command-line arguments become options and paths, and how those paths become the
 * files to check. The path tests build a small tree in an in-memory file system, so links, empty
 * directories and the working directory are all set by the test. The option tests call the parser
 * alone and collect both of its outputs in string sinks, so a refused command line can be held to
 * its exact message.
 */
#include "kvd/check/inputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kvd/check/options.h"
#include "kvd/cli/sink.h"
#include "kvd/format/queue.h"
#include "kvd/testing/test_env.h"

namespace kvd::check {
namespace {

using kvd::testing::TestEnv;

TEST(PositionFileOfTest, ReplacesTheFinalLog) {
  EXPECT_EQ(PositionFileOf("/q/s.d.m.1.log"), "/q/s.d.m.1.pos");
  // The match is on the three letters alone, without a dot: catalog loses its log and ends up as
  // catapos. A log that is not at the very end gives an empty string.
  EXPECT_EQ(PositionFileOf("/q/s.d.m.1.catalog"), "/q/s.d.m.1.catapos");
  EXPECT_EQ(PositionFileOf("/q/s.d.m.1.log.bak"), "");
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
  // Operands keep the order they were given in; a directory's own files are sorted, with 9 before
  // 10 by value. The link is listed under its own path. A missing operand stays in the list
  // instead of becoming an error.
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
      {"negative context", {"-context", "-1", "/q"}, "invalid value \"-1\" for -context: a whole number, 0 or more"},
      {"unknown option", {"-x", "/q"}, "unknown option -x"},
      {"the metrics and JSON on standard output",
       {"/q", "-json", "-prom", "-"},
       "-json and -prom - cannot both write to standard output"},
  };
  for (const Case& c : cases) {
    cli::StringSink out;
    cli::StringSink err;
    const ParsedOptions parsed = ParseOptions(c.args, out, err);
    EXPECT_EQ(parsed.outcome, cli::ParseOutcome::Error) << c.label;
    EXPECT_EQ(err.Text(), c.firstLine + " (kvd-check -h for help)\n") << c.label;
    EXPECT_EQ(out.Text(), "") << c.label;
  }
}

TEST(CheckOptionsTest, PathsAndOptionsInAnyOrder) {
  cli::StringSink out;
  cli::StringSink err;
  // After the bare -- nothing is an option any more, so -b is a path. A context of 0 is the lowest
  // value accepted.
  const std::vector<std::string> args = {"-q", "a", "--context=0", "-json", "--", "-b"};
  const ParsedOptions parsed = ParseOptions(args, out, err);
  ASSERT_EQ(parsed.outcome, cli::ParseOutcome::Ok) << err.Text();
  EXPECT_TRUE(parsed.options.quiet);
  EXPECT_TRUE(parsed.options.json);
  EXPECT_EQ(parsed.options.context, 0);
  EXPECT_EQ(parsed.options.paths, (std::vector<std::string>{"a", "-b"}));
}

}  // namespace
}  // namespace kvd::check
