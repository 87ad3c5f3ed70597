// The same failure ends every command with the same status.
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvd/cli/status.h"
#include "kvd/testing/queue_file.h"
#include "kvd/testing/test_env.h"
#include "tests/support/run_command.h"

namespace kvd {
namespace {

using testing::Outcome;
using testing::PositionFile;
using testing::QueueFile;
using testing::RunKvdCheck;
using testing::RunKvdDump;
using testing::RunKvdPos;
using testing::RunKvdTail;
using testing::TestEnv;
using namespace std::string_literals;

const std::string dir = "/q";
const std::string queuePath = "/q/s.d.m.1.log";

// The queue file and its position file, the working directory /q.
void intact(TestEnv& env) {
  env.Mem().AddFile(queuePath, QueueFile({"a", "bb", "ccc"}));
  env.Mem().AddFile("/q/s.d.m.1.pos", PositionFile(30, 1));
  env.Mem().SetWorkingDirectory(dir);
}

// The working directory is gone, so that nothing relative can be made absolute.
void removedWorkingDirectory(TestEnv& env) {
  intact(env);
  env.Mem().AddDirectory("/gone");
  env.Mem().SetWorkingDirectory("/gone");
  env.Mem().RemoveAll("/gone");
}

using Runner = std::function<Outcome(const std::vector<std::string>&, Env&)>;

struct Command {
  const char* name;
  Runner run;
};

const Command check{"kvd-check", [](const auto& args, Env& env) { return RunKvdCheck(args, env); }};
const Command tail{"kvd-tail", [](const auto& args, Env& env) { return RunKvdTail(args, env); }};
const Command pos{"kvd-pos", [](const auto& args, Env& env) { return RunKvdPos(args, env); }};

TEST(StatusTest, TheSameFailureEndsEveryCommandWithTheSameStatus) {
  const struct {
    const char* label;
    std::function<void(TestEnv&)> setUp;
    // The queue file, then -pos's value when there is one.
    std::string file;
    std::optional<std::string> position;
    int status;
    // kvd-dump's status, which keeps its own three; none where it has no such failure.
    std::optional<int> dump;
    std::vector<std::string> extra = {};
  } cases[] = {
      {"clean", intact, queuePath, std::nullopt, 0, 0},
      {"an unknown option", intact, queuePath, std::nullopt, 2, 2, {"-nosuch"}},
      // The command line is right: from another directory it works.
      {"a queue path that cannot be made absolute", removedWorkingDirectory, "s.d.m.1.log", std::nullopt, 4, 1},
      {"a -pos path that cannot be made absolute", removedWorkingDirectory, queuePath, "s.d.m.1.pos", 4, std::nullopt},
      {"a missing queue file", intact, "/q/s.d.m.9.log", std::nullopt, 4, 1},
      {"a position inside a record",
       [](TestEnv& env) {
         intact(env);
         env.Mem().AddFile("/q/s.d.m.1.pos", PositionFile(32, 1));
       },
       queuePath, "/q/s.d.m.1.pos", 3, 0},
      {"a -pos file that is not there", intact, queuePath, "/q/none.pos", 3, 0},
      {"a position file that cannot be read",
       [](TestEnv& env) {
         intact(env);
         env.Mem().AddFile("/q/s.d.m.1.pos", "short");
       },
       queuePath, "/q/s.d.m.1.pos", 3, 0},
  };
  for (const auto& c : cases) {
    for (const Command& command : {check, tail, pos}) {
      TestEnv env;
      c.setUp(env);
      std::vector<std::string> args = c.extra;
      if (c.position) args.insert(args.end(), {"-pos", *c.position});
      args.push_back(c.file);
      const Outcome got = command.run(args, env);
      EXPECT_EQ(got.status, c.status) << c.label << ", " << command.name << ": " << got.err;
    }
    if (c.dump) {
      TestEnv env;
      c.setUp(env);
      std::vector<std::string> args = c.extra;
      args.insert(args.end(), {"-file", c.file, "-pos", c.position.value_or("/q/s.d.m.1.pos")});
      const Outcome got = RunKvdDump(args, env);
      EXPECT_EQ(got.status, *c.dump) << c.label << ", kvd-dump: " << got.err;
    }
  }
}

// kvd-check's other paths: a directory or a file that cannot be made or found is the
// files' failure, a directory named wrongly the command line's.
TEST(StatusTest, KvdCheckTellsAnOptionsPathThatCannotBeUsedByItsError) {
  const struct {
    const char* label;
    std::function<void(TestEnv&)> setUp;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"-salvage that cannot be made absolute", removedWorkingDirectory, {"-salvage", "out", queuePath}, 4},
      {"-prom that cannot be made absolute", removedWorkingDirectory, {"-prom", "m.prom", queuePath}, 4},
      {"-salvage in a directory that is not there", intact, {"-salvage", "/nowhere/out", queuePath}, 4},
      {"-salvage that is a file", intact, {"-salvage", "/q/s.d.m.1.pos", queuePath}, 2},
      {"-salvage into the input's directory", intact, {"-salvage", "/q", queuePath}, 2},
  };
  for (const auto& c : cases) {
    TestEnv env;
    c.setUp(env);
    const Outcome got = RunKvdCheck(c.args, env);
    EXPECT_EQ(got.status, c.status) << c.label << ": " << got.err;
    EXPECT_EQ(got.out, "") << c.label;
  }
}

// Damage is what kvd-check and kvd-tail read into; kvd-pos shows and moves a position
// among the intact records before it, and kvd-dump lists up to it.
TEST(StatusTest, DamageEndsTheCommandsThatReadIntoIt) {
  TestEnv env;
  intact(env);
  env.Mem().AddFile(queuePath, QueueFile({"a", "bb"}) + "garbage"s + testing::Record("ccc"));
  for (const Command& command : {check, tail}) {
    const Outcome got = command.run({queuePath}, env);
    EXPECT_EQ(got.status, 4) << command.name << ": " << got.err;
  }
  const Outcome shown = RunKvdPos({queuePath}, env);
  EXPECT_EQ(shown.status, 0) << shown.err;
  const Outcome listed = RunKvdDump({"-file", queuePath}, env);
  EXPECT_EQ(listed.status, 0) << listed.err;
}

// The statuses as the table writes them, in its order.
std::vector<std::string> tableStatuses(bool cli::ExitStatus::*command) {
  std::vector<std::string> statuses;
  for (const cli::ExitStatus& row : cli::ExitStatuses()) {
    if (!(row.*command)) continue;
    statuses.push_back(row.status == cli::StatusOfSignal(0) ? "128+N" : std::to_string(row.status));
  }
  return statuses;
}

// The statuses that the "Exit status:" paragraph of a usage text names, each at its start or
// after a comma or a semicolon.
std::vector<std::string> usageStatuses(const std::string& usage) {
  const size_t from = usage.find("Exit status:");
  if (from == std::string::npos) return {};
  std::string paragraph = usage.substr(from, usage.find(".\n", from) - from);
  for (char& c : paragraph) c = c == '\n' ? ' ' : c;
  std::vector<std::string> statuses;
  const std::regex status("(?:[:,;]) ([0-9]+(?:\\+N)?) ");
  for (std::sregex_iterator it(paragraph.begin(), paragraph.end(), status), end; it != end; ++it) {
    statuses.push_back((*it)[1]);
  }
  return statuses;
}

// The statuses that the EXIT STATUS section of a manual page tags its paragraphs with.
std::vector<std::string> manualStatuses(const std::string& page) {
  std::ifstream in("docs/" + page);
  std::vector<std::string> statuses;
  bool section = false;
  bool tag = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(".SH")) section = line == ".SH EXIT STATUS";
    if (!section) continue;
    if (tag) {
      // The macros that alternate fonts join their arguments: ".BI 128+ N" reads 128+N.
      std::string text;
      for (const char c : line.substr(line.find(' ') + 1)) {
        if (c != '"' && c != ' ') text += c;
      }
      const std::regex status("[0-9]+(?:\\+N)?");
      for (std::sregex_iterator it(text.begin(), text.end(), status), end; it != end; ++it) {
        statuses.push_back(it->str());
      }
    }
    tag = line == ".TP";
  }
  return statuses;
}

TEST(StatusTest, UsageTextsAndManualPagesNameTheTablesStatuses) {
  const struct {
    const char* name;
    bool cli::ExitStatus::*command;
    Runner run;
  } commands[] = {
      {"kvd-check", &cli::ExitStatus::check, check.run},
      {"kvd-tail", &cli::ExitStatus::tail, tail.run},
      {"kvd-pos", &cli::ExitStatus::pos, pos.run},
  };
  for (const auto& c : commands) {
    const std::vector<std::string> expected = tableStatuses(c.command);
    TestEnv env;
    const Outcome help = c.run({"-h"}, env);
    EXPECT_EQ(help.status, 0) << c.name;
    EXPECT_EQ(usageStatuses(help.out + help.err), expected) << c.name << " -h";
    EXPECT_EQ(manualStatuses(std::string(c.name) + ".1"), expected) << c.name << ".1";
  }
  // kvd-dump keeps its own.
  EXPECT_EQ(manualStatuses("kvd-dump.1"), (std::vector<std::string>{"0", "1", "2"}));
}

}  // namespace
}  // namespace kvd
