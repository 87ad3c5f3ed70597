// The habits of the shell, alike in kvd-check, kvd-tail and kvd-pos: options after
// operands, "--", --help and --version on standard output, a one-line usage error that
// points at the closest option, and numbers pasted back from a report.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kvd/base/str_cat.h"
#include "kvd/check/options.h"
#include "kvd/cli/flags.h"
#include "kvd/cli/number_text.h"
#include "kvd/testing/queue_file.h"
#include "kvd/testing/test_env.h"
#include "tests/support/run_command.h"

namespace kvd {
namespace {

using testing::Outcome;
using testing::PositionFile;
using testing::QueueFile;
using testing::RecordLines;
using testing::RunKvdCheck;
using testing::RunKvdPos;
using testing::RunKvdTail;
using testing::TestEnv;

using Command = std::function<Outcome(const std::vector<std::string>&, Env&)>;

// The three runners are wrapped as one callable type, so that a table row can pick its command and
// runIn can call it without knowing which it has.
const Command check = [](const std::vector<std::string>& args, Env& env) { return RunKvdCheck(args, env); };
const Command tail = [](const std::vector<std::string>& args, Env& env) { return RunKvdTail(args, env); };
const Command pos = [](const std::vector<std::string>& args, Env& env) { return RunKvdPos(args, env); };

// The path is absolute, as the messages and the JSON output print it, and its directory is the
// working directory that runIn sets.
const std::string file = "/q/s.d.m.1.log";
// Record #2 stands past the first thousand bytes, so that its offset is printed grouped.
const std::string firstPayload(1000, 'x');
// The first record starts at offset 23, right after the header block, and takes its overhead plus
// 1000 payload bytes. With an overhead of 6 the second record starts at 23 + 6 + 1000 = 1029. A
// payload short enough to keep this below 1000 would leave no comma to test.
const int64_t second = 23 + testing::recordOverhead + 1000;
// The grouped form, "1,029", serves both as an argument and as expected output, so the rows check
// that a printed offset is accepted when given back.
const std::string secondText = cli::GroupThousands(second);

// The environment is built anew for each call, so a row that moves the position with -set can't
// change what a later row finds. The position file starts at offset 23 with record number 0,
// before the first record.
Outcome runIn(const Command& command, const std::vector<std::string>& args) {
  TestEnv env;
  env.Mem().AddFile(file, QueueFile({firstPayload, "b"}));
  env.Mem().AddFile("/q/s.d.m.1.pos", PositionFile(23, 0));
  // Relative operands resolve against this directory: the operand "-f" after "--" becomes /q/-f,
  // which the expected error names.
  env.Mem().SetWorkingDirectory("/q");
  return command(args, env);
}

// One command line and what it must give. The status is compared in every row, while the two
// output fields have looser forms for text that a row doesn't pin down.
struct Case {
  const char* label;
  // A reference suffices because the rows name the namespace-scope commands above, which outlive
  // the table.
  const Command& command;
  std::vector<std::string> args;
  int status;
  // Standard output: exactly, or when `outHas` only a part of it.
  std::string out;
  // Standard error must match in full, even when outHas loosens the check of standard output. The
  // exception is an empty text beside status 4, which leaves the message unchecked, as in the
  // kvd-check row for "--".
  std::string err;
  // Setting this with an empty `out` accepts whatever is printed, since an empty string is found
  // in any text. The row for record:1,000 uses that to check just status 3 and an empty standard
  // error.
  bool outHas = false;
};

TEST(HabitsTest, AcrossTheCommands) {
  // The part of the version line that the commands share; each version row puts its program name
  // in front.
  const std::string version = StrCat(" (kvd) ", cli::Version(), "\n");
  // The queue holds two records, which decides several rows. With -n 1 kvd-tail prints record 2
  // alone, so its output is compared whole; with -n 1,000 it has both to print, so the row looks
  // for record 2 within the output. Record 1,000 doesn't exist, and the status is 3 rather than
  // the 2 of a malformed number, which shows that the comma was accepted. Misplaced commas, as in
  // 10,00 or 1,0000 or 1,02, must be refused as bad values and not read with the commas dropped.
  const Case cases[] = {
      {"check: an option after the operand", check, {file, "-q"}, 0, "", ""},
      {"tail: an option after the operand", tail, {file, "-n", "1"}, 0, RecordLines(2, second, {"b"}), ""},
      {"pos: an option after the operand", pos, {file, "--json"}, 0, R"({"queue_file":"/q/s.d.m.1.log")", "", true},

      {"check: -- ends the options", check, {"-q", "--", "-json"}, 4, "", ""},
      {"tail: -- ends the options", tail, {"--", "-f"}, 4, "", "open /q/-f: no such file or directory\n"},
      {"pos: -- ends the options", pos, {"--", "-json.log"}, 4, "", "open /q/-json.log: no such file or directory\n"},

      {"check: --help", check, {"--help", file}, 0, "Usage of kvd-check:\n", "", true},
      {"tail: -h", tail, {file, "-h"}, 0, "Usage of kvd-tail:\n", "", true},
      {"pos: -help", pos, {"-help"}, 0, "Usage of kvd-pos:\n", "", true},

      {"check: --version", check, {"--version"}, 0, "kvd-check" + version, ""},
      {"tail: --version", tail, {"--version", file}, 0, "kvd-tail" + version, ""},
      {"pos: -version", pos, {"-version"}, 0, "kvd-pos" + version, ""},

      {"check: a typo",
       check,
       {"--jsn", file},
       2,
       "",
       "unknown option --jsn; did you mean -json? (kvd-check -h for help)\n"},
      {"check: a word of the help",
       check,
       {"--quiet", file},
       2,
       "",
       "unknown option --quiet; did you mean -q? (kvd-check -h for help)\n"},
      {"tail: a word of the help",
       tail,
       {"--follow", file},
       2,
       "",
       "unknown option --follow; did you mean -f? (kvd-tail -h for help)\n"},
      {"tail: a slip in a word of the help beats two on a name",
       tail,
       {"--follw", file},
       2,
       "",
       "unknown option --follw; did you mean -f? (kvd-tail -h for help)\n"},
      {"pos: a typo with its value",
       pos,
       {"--wirte=1", file},
       2,
       "",
       "unknown option --wirte; did you mean -write? (kvd-pos -h for help)\n"},
      {"pos: nothing close", pos, {"-zzzzzz", file}, 2, "", "unknown option -zzzzzz (kvd-pos -h for help)\n"},

      {"check: a missing value",
       check,
       {file, "-context"},
       2,
       "",
       "option -context needs a value (kvd-check -h for help)\n"},
      {"tail: a missing value", tail, {file, "--count"}, 2, "", "option -count needs a value (kvd-tail -h for help)\n"},
      {"pos: a missing value", pos, {file, "-set"}, 2, "", "option -set needs a value (kvd-pos -h for help)\n"},

      {"check: a bad value",
       check,
       {"-context", "x", file},
       2,
       "",
       "invalid value \"x\" for -context: a whole number, 0 or more (kvd-check -h for help)\n"},
      {"tail: a bad value",
       tail,
       {"-poll", "5", file},
       2,
       "",
       "invalid value \"5\" for -poll: a duration such as 500ms or 2s (kvd-tail -h for help)\n"},
      {"pos: a bad value",
       pos,
       {"-idle", "x", file},
       2,
       "",
       "invalid value \"x\" for -idle: a duration such as 10s or 500ms, or 0 (kvd-pos -h for help)\n"},

      {"check: a pasted number", check, {"-q", "-context", "1,000", file}, 0, "", ""},
      {"tail: a pasted offset", tail, {"-offset", secondText, file}, 0, RecordLines(2, second, {"b"}), ""},
      {"tail: a pasted count", tail, {"-n", "1,000", file}, 0, RecordLines(2, second, {"b"}), "", true},
      {"pos: a pasted offset", pos, {"-set", "offset:" + secondText, file}, 0, "offset " + secondText, "", true},
      {"pos: a pasted record number", pos, {"-set", "record:1,000", file}, 3, "", "", true},

      {"check: groups of two",
       check,
       {"-context", "10,00", file},
       2,
       "",
       "invalid value \"10,00\" for -context: a whole number, 0 or more (kvd-check -h for help)\n"},
      {"tail: a group of four",
       tail,
       {"-count", "1,0000", file},
       2,
       "",
       "invalid value \"1,0000\" for -count: a whole number, 0 or more (kvd-tail -h for help)\n"},
      {"pos: a group of two",
       pos,
       {"-set", "offset:1,02", file},
       2,
       "",
       "invalid value \"offset:1,02\" for -set: start, end, record:N, offset:O, +K or -K (N and K from 1) "
       "(kvd-pos -h for help)\n"},
  };
  // The checks below are expectations, not assertions, so one failing row doesn't hide the rows
  // after it; the label in each message tells them apart.
  for (const Case& c : cases) {
    const Outcome got = runIn(c.command, c.args);
    EXPECT_EQ(got.status, c.status) << c.label << "\n" << got.out << got.err;
    if (c.outHas) {
      // Used where the row gives just a fragment, such as the first line of a usage text or the
      // opening of a JSON object.
      EXPECT_NE(got.out.find(c.out), std::string::npos) << c.label << "\n" << got.out;
    } else {
      EXPECT_EQ(got.out, c.out) << c.label;
    }
    // A file that cannot be opened is told in each command's own words.
    if (c.status != 4 || !c.err.empty()) {
      EXPECT_EQ(got.err, c.err) << c.label;
    }
  }
}

// What completion is written from: the options a command declares, without parsing.
TEST(HabitsTest, ACommandListsItsOptions) {
  // The table is taken straight from the options code, with no environment and no arguments.
  const cli::OptionTable table = check::OptionTable();
  EXPECT_EQ(table.command, "kvd-check");
  EXPECT_EQ(table.operands, cli::ValueKind::Queue);
  std::vector<std::string> names;
  for (const cli::OptionEntry& o : table.options) names.push_back(o.name);
  // The names carry no dash and come in alphabetical order. The checks below pick entries by index
  // in this list: 1 is json, 2 is pos and 5 is salvage. An option added ahead of one of these
  // shifts the indexes, which must then change too.
  EXPECT_EQ(names, (std::vector<std::string>{"context", "json", "pos", "prom", "q", "salvage", "stats"}));
  EXPECT_EQ(table.options[2].kind, cli::ValueKind::PositionFile);
  EXPECT_EQ(table.options[2].arity, cli::OptionEntry::Arity::Required);
  EXPECT_EQ(table.options[5].kind, cli::ValueKind::Directory);
  // A plain switch such as json takes no value, in contrast to pos above, which requires one.
  EXPECT_EQ(table.options[1].arity, cli::OptionEntry::Arity::None);
}

}  // namespace
}  // namespace kvd
