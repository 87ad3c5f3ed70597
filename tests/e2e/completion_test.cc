// The bash completion the build wrote, run by real bash over a directory of queue files
// whose names have spaces and quotes in them: the completion function that `complete -p`
// names for the command, called with COMP_WORDS and COMP_CWORD as bash sets them.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvd/completion/bash_completion.h"
#include "kvd/testing/files.h"
#include "tests/support/spawn_util.h"

namespace kvd {
namespace {

using kvd::testing::TempDir;
using Words = std::set<std::string>;

// Calls the completion of words[0] on the last of `words`, in `dir`; what it offers, each
// once, as readline shows them.
Words completeIn(const std::string& script, const std::string& dir, const std::vector<std::string>& words,
                 const std::string& scratch) {
  // $1 is the script, $2 the directory, and after shift 2 the words alone remain. The script is
  // sourced before the cd, so a relative path to it still resolves from the test's own directory.
  // The loop takes the word after -F in what complete -p prints as the function to call. With
  // words {kvd, help, p}, $# is 3 and COMP_CWORD 2, the index of p. Names leave with a closing NUL
  // because they may hold spaces and quotes. The count is checked first since printf with no
  // arguments would still print one empty name.
  const std::string program =
      ". \"$1\" && cd \"$2\" && shift 2 || exit 9\n"
      "read -ra spec <<<\"$(complete -p \"$1\")\"\n"
      "for ((i = 0; i < ${#spec[@]}; i++)); do [[ ${spec[i]} == -F ]] && fn=${spec[i + 1]}; done\n"
      "COMP_WORDS=(\"$@\") COMP_CWORD=$(($# - 1))\n"
      "\"$fn\" || exit 8\n"
      "((${#COMPREPLY[@]} == 0)) || printf '%s\\0' \"${COMPREPLY[@]}\"\n";
  // After -c and the program, bash takes the next argument as $0, so the word "bash" fills that
  // place and script becomes $1.
  std::vector<std::string> args = {"--norc", "--noprofile", "-c", program, "bash", script, dir};
  args.insert(args.end(), words.begin(), words.end());
  // Bash is not what a checker such as valgrind is there for.
  const kvd::testing::ChildOutcome run = kvd::testing::RunBinary("/bin/bash", args, {"KVD_DUMP_PREFIX="}, scratch);
  // Status 9 means the script could not be sourced or the directory entered, 8 that the completion
  // function failed. These are EXPECTs because ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  Words offered;
  // Relies on the NUL that printf puts after every name, the last included: for "ab\0c\0" at goes
  // 0, 3, 5 and the loop ends at the size.
  for (size_t at = 0; at < run.out.size();) {
    const size_t end = run.out.find('\0', at);
    offered.insert(run.out.substr(at, end - at));
    at = end + 1;
  }
  return offered;
}

// Gives each test a fresh directory of sample names and the built script to complete over them.
class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before the assignment, as a std::string cannot be made from a null pointer; a fatal
    // failure here also keeps the test body from running.
    const char* script = std::getenv("KVD_COMPLETION");
    ASSERT_NE(script, nullptr) << "KVD_COMPLETION must name the completion script";
    script_ = script;
    // The files are empty, so their names alone must decide what is offered. Two share one queue,
    // odd.log has no queue name in it, and notes.txt must not turn up anywhere.
    for (const char* name :
         {"my orders.billing.push.1.log", "my orders.billing.push.2.log", "my orders.billing.push.1.pos",
          "plain.dest.m.1.log", "odd.log", "notes.txt", "glob [1]*.q.m.1.log"}) {
      dir_.Write(name, "");
    }
    ASSERT_EQ(mkdir((dir_.Path() + "/sub dir").c_str(), 0755), 0);
    dir_.Write("sub dir/it's.b.c.1.log", "");
  }

  Words Complete(const std::vector<std::string>& words) {
    return completeIn(script_, dir_.Path(), words, scratch_.Path());
  }

  std::string script_;
  TempDir dir_;
  // Kept apart from dir_, because the child's captured output is written here and would otherwise
  // lie among the names being completed.
  TempDir scratch_;
};

TEST_F(CompletionTest, CompletesEachKindOfWord) {
  const Words queueFiles = {"my orders.billing.push.1.log", "my orders.billing.push.2.log",
                            "plain.dest.m.1.log",           "odd.log",
                            "glob [1]*.q.m.1.log",          "sub dir"};
  // A queue is its file's name without the number and .log, so the two "my orders" files give one
  // entry and odd.log gives none.
  const Words queues = {"my orders.billing.push", "plain.dest.m", "glob [1]*.q.m"};
  Words queueOperands = queueFiles;
  queueOperands.insert(queues.begin(), queues.end());
  const Words positions = {"my orders.billing.push.1.pos", "sub dir"};
  Words positionOrOperand = positions;
  positionOrOperand.insert(queueOperands.begin(), queueOperands.end());
  const Words mine = {"my orders.billing.push.1.log", "my orders.billing.push.2.log", "my orders.billing.push"};

  // The last of words is the one being completed, still quoted or escaped as typed, while offered
  // holds plain names.
  struct Case {
    const char* label;
    std::vector<std::string> words;
    Words offered;
  };
  // Bash breaks words at "=", so -pos=my arrives as the three words -pos, = and my.
  const std::vector<Case> cases = {
      {"subcommands", {"kvd", ""}, {"check", "dump", "help", "pos", "tail", "--help", "--version"}},
      {"a subcommand begun", {"kvd", "ta"}, {"tail"}},
      {"help's subcommand", {"kvd", "help", "p"}, {"pos"}},
      {"options", {"kvd-tail", "-p"}, {"-pid", "-poll", "-pos", "-pretty"}},
      {"options through kvd", {"kvd", "tail", "-p"}, {"-pid", "-poll", "-pos", "-pretty"}},
      {"--version", {"kvd-check", "--v"}, {"--version"}},
      {"kvd-dump's, which has no --version",
       {"kvd-dump", "-"},
       {"-file", "-header", "-limit", "-pos", "-pretty", "--help"}},
      {"queue files, directories and queues", {"kvd-tail", ""}, queueOperands},
      {"through kvd", {"kvd", "check", ""}, queueOperands},
      {"a name with a space, escaped", {"kvd-tail", "my\\ o"}, mine},
      {"a name with a space, quoted", {"kvd-check", "'my o"}, mine},
      {"in a directory with a space", {"kvd-tail", "sub\\ dir/"}, {"sub dir/it's.b.c.1.log", "sub dir/it's.b.c"}},
      {"a name with glob characters, taken as typed",
       {"kvd-tail", "glob\\ [1]"},
       {"glob [1]*.q.m.1.log", "glob [1]*.q.m"}},
      {"an option's value passed over", {"kvd-tail", "-n", "5", "pl"}, {"plain.dest.m.1.log", "plain.dest.m"}},
      {"past a queue's name, its files alone", {"kvd-tail", "plain.dest.m."}, {"plain.dest.m.1.log"}},
      {"position files after -pos", {"kvd-check", "-pos", ""}, positions},
      {"after -pos=", {"kvd-pos", "-pos", "=", "my"}, {"my orders.billing.push.1.pos"}},
      {"-pos whose value may be left out", {"kvd-tail", "-pos", ""}, positionOrOperand},
      {"a directory after -salvage", {"kvd-check", "-salvage", ""}, {"sub dir"}},
      {"queue files after kvd-dump -file", {"kvd-dump", "-file", ""}, queueFiles},
      {"kvd-pos's queue file or queue", {"kvd-pos", "-set", "end", ""}, queueOperands},
      {"nothing for a number", {"kvd-tail", "-count", ""}, {}},
      {"no options after --", {"kvd-tail", "--", "-"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The whole sets are compared, so a name offered too many fails as surely as one missing.
    EXPECT_EQ(Complete(c.words), c.offered);
  }
}

// An option's enumerated values come from its table; no command declares one yet, so a table
// of its own holds one.
TEST(CompletionScriptTest, OffersAnOptionsValuesAndRefusesWhatItWouldHaveToQuote) {
  cli::OptionEntry color{
      "color", cli::OptionEntry::Arity::Required, cli::ValueKind::Choice, {"auto", "always", "never"}, ""};
  std::vector<completion::CompletedCommand> commands{{{"kvd-demo", {color}, cli::ValueKind::None}, true}};
  const Result<std::string> script = completion::BashCompletion(commands);
  ASSERT_TRUE(script.Ok()) << script.Err().Message();
  TempDir dir;
  const std::string path = dir.Write("kvd", script.Value());
  // One directory can serve as both working and scratch directory here, since the offers come from
  // the option's choices and not from files.
  EXPECT_EQ(completeIn(path, dir.Path(), {"kvd-demo", "-color", "a"}, dir.Path()), (Words{"auto", "always"}));
  EXPECT_EQ(completeIn(path, dir.Path(), {"kvd-demo", "-color", "=", "n"}, dir.Path()), (Words{"never"}));
  // Here complete -p is asked about kvd, whose function has to find the table of kvd-demo from the
  // word demo; an empty last word matches all three values.
  EXPECT_EQ(completeIn(path, dir.Path(), {"kvd", "demo", "-color", ""}, dir.Path()),
            (Words{"auto", "always", "never"}));

  for (const char* odd : {"it's", "a b", "$x", ""}) {
    SCOPED_TRACE(odd);
    // Changes the copy of the option that commands holds, and replaces the whole list so that the
    // odd value is the sole reason for a refusal.
    commands[0].table.options[0].choices = {odd};
    EXPECT_EQ(completion::BashCompletion(commands).Err().Category(), ErrorCategory::Usage);
  }
}

}  // namespace
}  // namespace kvd
