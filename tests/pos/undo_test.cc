#include "kvd/pos/undo.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvd/cli/quote.h"
#include "kvd/testing/files.h"
#include "kvd/testing/mem_file_system.h"
#include "kvd/testing/queue_file.h"
#include "kvd/testing/test_env.h"
#include "tests/support/run_command.h"
#include "tests/support/spawn_util.h"

namespace kvd::pos {
namespace {

using testing::PositionFile;
using testing::QueueFile;
using testing::RunKvdPos;
using testing::TempDir;
using testing::TestEnv;

// The shells an operator may paste the line into: the plain POSIX one and bash.
const char* const shells[] = {"/usr/bin/dash", "/usr/bin/bash"};

struct Ran {
  int status = -1;
  std::string err;
  // The command the line ran, its name first.
  std::vector<std::string> words;
};

// What `line` runs when `shell` runs it. The commands it may name, kvd-pos and rm, are
// scripts on the PATH that only note their name and each argument, byte for byte.
Ran runLine(const std::string& shell, const std::string& line) {
  const TempDir dir;
  const std::string noted = dir.Path() + "/word";
  const std::string script =
      "#!/bin/sh\n"
      "printf '%s' \"$#\" >\"${NOTED}count\"\n"
      "printf '%s' \"${0##*/}\" >\"${NOTED}0\"\n"
      "i=0\n"
      "for a in \"$@\"; do i=$((i + 1)); printf '%s' \"$a\" >\"$NOTED$i\"; done\n";
  for (const char* command : {"kvd-pos", "rm"}) ::chmod(dir.Write(command, script).c_str(), 0755);
  const testing::ChildOutcome child = testing::RunBinary(
      shell, {"-c", line}, {"PATH=" + dir.Path() + ":" + std::getenv("PATH"), "NOTED=" + noted}, dir.Path());
  Ran ran{child.status, child.err, {}};
  const std::string count = testing::ReadFileBytes(noted + "count");
  if (count.empty()) return ran;
  for (int i = 0; i <= std::atoi(count.c_str()); ++i)
    ran.words.push_back(testing::ReadFileBytes(noted + std::to_string(i)));
  return ran;
}

// Names that a shell or a terminal takes specially, as a file's last component.
const struct {
  const char* label;
  std::string name;
} hostileNames[] = {
    {"a newline inside", "a\nb"},
    {"a trailing newline", "a.pos\n"},
    {"only a newline", "\n"},
    {"ESC and BEL retitling the terminal", "\x1b]0;owned\x07.pos"},
    {"tab and DEL", "a\tb\x7f"},
    {"quotes", "it's \"q\""},
    {"dollar, backquote, backslash", "$HOME`id`\\n"},
    {"a leading dash", "-x"},
    {"bytes that are not UTF-8", "\xff\xfe\xc3"},
    {"a C1 control in UTF-8",
     "\xc2\x9b"
     "2J"},
};

// Nothing on `line` that the diagnostics' quoting would escape but its own quotes and
// backslashes: no control byte, no byte outside valid UTF-8, no invisible character.
void expectTerminalSafe(const std::string& line) {
  std::string want = "\"";
  for (const char c : line) {
    if (c == '"' || c == '\\') want += '\\';
    want += c;
  }
  EXPECT_EQ(cli::Quote(line), want + "\"");
}

TEST(ShellLineTest, PlainWordsStayReadable) {
  const struct {
    const char* label;
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {"plain", {"kvd-pos", "-set", "offset:-1", "/q/s.d.m.1.log"}, "kvd-pos -set offset:-1 /q/s.d.m.1.log"},
      {"single quotes",
       {"rm", "--", "/q/it's a.log", "/q/$HOME`x`\\\"*.log", ""},
       "rm -- '/q/it'\\''s a.log' '/q/$HOME`x`\\\"*.log' ''"},
      {"printable UTF-8 as it is", {"rm", "/q/caf\xc3\xa9.log"}, "rm '/q/caf\xc3\xa9.log'"},
      {"a control byte through printf",
       {"rm", "/q/a\nb'\\%.log\n"},
       "(w1=$(printf '/q/a\\012b\\047\\\\%%.log\\012.') && rm \"${w1%.}\")"},
      {"a variable a word",
       {"rm", "-\xff", "a",
        "\xc2\x9b"
        "2J"},
       "(w1=$(printf '\\055\\377.') && w2=$(printf '\\302\\2332J.') && rm \"${w1%.}\" a \"${w2%.}\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellLine(c.words), c.want) << c.label;
  EXPECT_EQ(UndoLine({30, 1}, false, "-q.log", std::nullopt),
            "kvd-pos -set offset:30 -events 1 -idle 0 -write -- -q.log");
}

// Words that the quoting itself could get wrong, beside the hostile names.
const struct {
  const char* label;
  std::string word;
} trickyWords[] = {
    {"empty", ""},
    {"a leading dash before a control byte", "-\n"},
    {"ends in the sentinel", "a\n.."},
    {"trailing newlines", "a\n\n"},
    {"printf's specials", "%s%%\\n\\0\t"},
    {"glob and history characters", "*?[a]!x"},
    {"printable UTF-8", "caf\xc3\xa9"},
    {"a right-to-left override",
     "a\xe2\x80\xae"
     "b"},
    {"a lone continuation byte", "\x80"},
};

TEST(ShellLineTest, POSIXShellsRunTheWordsExactly) {
  std::vector<std::pair<std::string, std::string>> words;
  for (const auto& c : hostileNames) words.emplace_back(c.label, c.name);
  for (const auto& c : trickyWords) words.emplace_back(c.label, c.word);
  for (const auto& [label, word] : words) {
    const std::vector<std::string> command = {"kvd-pos", word, "-pos", word};
    const std::string line = ShellLine(command);
    SCOPED_TRACE(label + ": " + cli::Quote(line));
    expectTerminalSafe(line);
    for (const char* shell : shells) {
      const Ran ran = runLine(shell, line);
      EXPECT_EQ(ran.status, 0) << shell << ": " << ran.err;
      EXPECT_EQ(ran.words, command) << shell;
    }
  }
}

// The line printed after a write, run by each shell, puts the old file back byte for
// byte, or removes the file the write made; and the line itself sends a terminal nothing
// raw that it takes for a control.
TEST(UndoLineTest, RunByAPOSIXShellPutsTheOldFileBack) {
  const std::string old = PositionFile(30, 1);
  for (const auto& c : hostileNames) {
    for (const char* shell : shells) {
      SCOPED_TRACE(std::string(c.label) + " in " + shell);
      TestEnv env;
      const std::string queue = "/q/" + c.name + ".log";
      const std::string position = "/q/" + c.name;
      env.Mem().AddFile(queue, QueueFile({"a", "bb", "ccc"}));
      for (const bool existed : {true, false}) {
        if (existed) env.Mem().AddFile(position, old);
        const auto written = RunKvdPos({"-pos", position, "-set", "record:3", "-write", queue}, env);
        ASSERT_EQ(written.status, 0) << written.out << written.err;
        const size_t at = written.out.find("  undo       ");
        ASSERT_NE(at, std::string::npos) << written.out;
        const std::string undo = written.out.substr(at + 13, written.out.find('\n', at) - at - 13);
        expectTerminalSafe(undo);
        const Ran ran = runLine(shell, undo);
        ASSERT_EQ(ran.status, 0) << undo << "\n" << ran.err;
        if (!existed) {
          EXPECT_EQ(ran.words, (std::vector<std::string>{"rm", "--", position})) << undo;
          ASSERT_TRUE(env.Mem().Remove(position).Ok());
          continue;
        }
        ASSERT_FALSE(ran.words.empty()) << undo;
        EXPECT_EQ(ran.words[0], "kvd-pos");
        const auto undone = RunKvdPos({ran.words.begin() + 1, ran.words.end()}, env);
        EXPECT_EQ(undone.status, 0) << undo << "\n" << undone.err;
        EXPECT_EQ(env.Mem().FileBytes(position), old) << undo;
        ASSERT_TRUE(env.Mem().Remove(position).Ok());
      }
    }
  }
}

}  // namespace
}  // namespace kvd::pos
