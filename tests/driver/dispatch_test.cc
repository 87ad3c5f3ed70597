/*
 * Checks how kvd turns a command line into either a program to start or an answer of its own, and
 * where it looks for that program. Decide gets the arguments and returns a Decision, whose
 * program, arguments, status and texts are compared without starting anything. Its listing is then
 * held against Subcommands() and against the build's list of names, so the three can't drift
 * apart. FindProgram gets its directories and its test for an executable from the caller, so the
 * search runs on made-up paths.
 */
#include "kvd/driver/dispatch.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvd/cli/flags.h"

namespace kvd::driver {
namespace {

// What kvd does with each command line: the program and its arguments, or its own text and
// status.
TEST(DispatchTest, DecidesEachCommandLine) {
  // The arguments leave out kvd's own name. An empty program means that kvd answers by itself, and
  // then the status and the two texts carry the result.
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string program;
    std::vector<std::string> programArgs;
    int status;
    // The start of what kvd writes itself on standard output and standard error.
    std::string out;
    std::string err;
  };
  const std::string version = std::string("kvd (kvd) ") + std::string(cli::Version()) + "\n";
  // Asking for help and giving no arguments show the same usage but differ in outcome: help writes
  // it to standard output with status 0, bare kvd to standard error with status 2.
  const std::vector<Case> cases = {
      {"subcommand with its arguments", {"tail", "-f", "a b/q.d.m"}, "kvd-tail", {"-f", "a b/q.d.m"}, 0, "", ""},
      {"subcommand alone", {"check"}, "kvd-check", {}, 0, "", ""},
      {"options after it are its own", {"pos", "--version"}, "kvd-pos", {"--version"}, 0, "", ""},
      {"help for a subcommand", {"help", "dump"}, "kvd-dump", {"--help"}, 0, "", ""},
      {"help", {"help"}, "", {}, 0, "Usage of kvd:\n", ""},
      {"--help", {"--help"}, "", {}, 0, "Usage of kvd:\n", ""},
      {"-h", {"-h"}, "", {}, 0, "Usage of kvd:\n", ""},
      {"bare", {}, "", {}, 2, "", "Usage of kvd:\n"},
      {"--version", {"--version"}, "", {}, 0, version, ""},
      {"typo", {"tali"}, "", {}, 2, "", "kvd: unknown command 'tali'; did you mean tail?\n"},
      {"typo after help", {"help", "chek"}, "", {}, 2, "", "kvd: unknown command 'chek'; did you mean check?\n"},
      {"nothing close",
       {"frobnicate"},
       "",
       {},
       2,
       "",
       "kvd: unknown command 'frobnicate'; kvd help lists the commands\n"},
      {"a short word is not a slip", {"x"}, "", {}, 2, "", "kvd: unknown command 'x'; kvd help lists the commands\n"},
      {"odd bytes quoted", {"ta\nil"}, "", {}, 2, "", "kvd: unknown command \"ta\\nil\"; did you mean tail?\n"},
      {"kvd-prefixed name is no subcommand", {"kvd-tail"}, "", {}, 2, "", "kvd: unknown command 'kvd-tail'"},
      {"unknown option",
       {"--verbose"},
       "",
       {},
       2,
       "",
       "kvd: unknown option '--verbose'; kvd help lists the commands\n"},
      {"-v", {"-v"}, "", {}, 2, "", "kvd: unknown option '-v'; did you mean --version?\n"},
      {"help with two names", {"help", "tail", "x"}, "", {}, 2, "", "kvd: unknown argument 'x'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Decision d = Decide(c.args);
    EXPECT_EQ(d.program, c.program);
    EXPECT_EQ(d.args, c.programArgs);
    EXPECT_EQ(d.status, c.status);
    // The row's text need only be a prefix, so "Usage of kvd:\n" stands for the whole listing.
    // Every text starts with an empty one, so the second condition is what makes an empty
    // expectation demand empty output.
    EXPECT_TRUE(d.out.starts_with(c.out) && (c.out.empty() == d.out.empty())) << d.out;
    EXPECT_TRUE(d.err.starts_with(c.err) && (c.err.empty() == d.err.empty())) << d.err;
  }
}

// The listing names every subcommand, a line each, as bare kvd and kvd help both show it.
TEST(DispatchTest, ListsEverySubcommand) {
  const std::string listing = Decide(std::vector<std::string>{"help"}).out;
  EXPECT_EQ(listing, Decide(std::vector<std::string>{}).err);
  std::set<std::string> names;
  for (const Subcommand& s : Subcommands()) {
    names.insert(std::string(s.name));
    // The line break and two spaces before the name and the space after it tie the match to a
    // whole name at the start of a line, so a name inside a description doesn't count.
    EXPECT_NE(listing.find("\n  " + std::string(s.name) + " "), std::string::npos) << s.name;
    EXPECT_EQ(Decide(std::vector<std::string>{std::string(s.name)}).program, "kvd-" + std::string(s.name));
  }
  // The build's own list of commands (cmake/Commands.cmake).
  std::set<std::string> built;
  const std::string list = KVD_COMMAND_NAMES;
  for (size_t at = 0; at < list.size();) {
    // The last name has no space after it, so find gives npos and min cuts that to the length. For
    // "check tail" the ends are 5 and 10; `at` then becomes 11 and the loop stops.
    const size_t end = std::min(list.find(' ', at), list.size());
    built.insert(list.substr(at, end - at));
    at = end + 1;
  }
  // Comparing sets ignores order, but fails when a name is missing on either side.
  EXPECT_EQ(names, built);
}

TEST(DispatchTest, FindsTheProgramBesideKvdFirstThenOnPath) {
  struct Case {
    const char* label;
    // Empty when kvd's own directory isn't known, which leaves the search to PATH.
    std::string selfDir;
    std::string path;
    // The paths that count as executable in this row; an empty `found` means that none of the
    // places searched has the program.
    std::set<std::string> executables;
    std::string found;
  };
  // The PATH "/a::/c" has an empty entry between its colons, so ./kvd-tail is tried after /a and
  // before /c, and wins although /c has the program too.
  const std::vector<Case> cases = {
      {"beside kvd before PATH",
       "/opt/kvd/bin",
       "/usr/bin",
       {"/opt/kvd/bin/kvd-tail", "/usr/bin/kvd-tail"},
       "/opt/kvd/bin/kvd-tail"},
      {"PATH in its order", "/opt/kvd/bin", "/a:/b:/c", {"/b/kvd-tail", "/c/kvd-tail"}, "/b/kvd-tail"},
      {"an empty PATH entry is the working directory", "", "/a::/c", {"./kvd-tail", "/c/kvd-tail"}, "./kvd-tail"},
      {"a trailing empty entry too", "", "/a:", {"./kvd-tail"}, "./kvd-tail"},
      {"nowhere", "/opt/kvd/bin", "/a:/b", {"/a/kvd-check"}, ""},
      {"kvd's directory unknown", "", "/a", {"/a/kvd-tail"}, "/a/kvd-tail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(
        FindProgram("kvd-tail", c.selfDir, c.path, [&](const std::string& p) { return c.executables.contains(p); }),
        c.found);
  }
}

}  // namespace
}  // namespace kvd::driver
