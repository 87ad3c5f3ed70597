// What `kvd ARGS...` does: the decision alone, so that it is tested in process; main
// carries it out, by exec for a subcommand, so that its statuses, signals and terminal are
// the subcommand's own.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kvd::driver {

struct Subcommand {
  std::string_view name;
  std::string_view summary;
};

// The commands `kvd` runs, by name, each with its line for the listing.
std::span<const Subcommand> Subcommands();

// Statuses of kvd's own, beyond the table's 0 and 2: those a shell gives a command it
// cannot find or cannot run, which is what kvd stands in for.
inline constexpr int statusCannotRun = 126;
inline constexpr int statusNotFound = 127;

struct Decision {
  // The program to run, "kvd-tail"; empty when kvd answers itself.
  std::string program;
  // Its arguments, the program name left out.
  std::vector<std::string> args;
  // Otherwise what kvd writes on each stream, and its status.
  std::string out;
  std::string err;
  int status = 0;
};

// `args` without the program name.
Decision Decide(std::span<const std::string> args);

// Where `program` is found: in `selfDir`, kvd's own directory, first, then in each
// directory of `path` (a PATH value; an empty entry is the working directory, as for the
// shell), the first where `isExecutable` holds; empty when none.
std::string FindProgram(std::string_view program, std::string_view selfDir, std::string_view path,
                        const std::function<bool(const std::string&)>& isExecutable);

// The line kvd writes when the program is nowhere to be found, with statusNotFound.
std::string NotFoundMessage(std::string_view program, std::string_view selfDir);

}  // namespace kvd::driver
