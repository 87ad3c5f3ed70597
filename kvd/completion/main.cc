// kvd-completion DIR: writes the bash completion of kvd and its commands into DIR, from
// the commands' own tables of options: the script as DIR/kvd, and for each command a file
// of its name that loads it, since bash-completion looks a completion up by the command's
// name.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "kvd/base/str_cat.h"
#include "kvd/check/options.h"
#include "kvd/completion/bash_completion.h"
#include "kvd/dump/options.h"
#include "kvd/pos/options.h"
#include "kvd/tail/options.h"

namespace {

bool writeFile(const std::string& path, std::string_view text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  while (!text.empty() && ok) {
    const ssize_t n = write(fd, text.data(), text.size());
    ok = n > 0;
    if (ok) text.remove_prefix(static_cast<size_t>(n));
  }
  return close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    (void)!write(2, "usage: kvd-completion DIR\n", 26);
    return 2;
  }
  const std::string dir = argv[1];
  const std::vector<kvd::completion::CompletedCommand> commands{
      {kvd::check::OptionTable(), true},
      {kvd::dump::OptionTable(), false},
      {kvd::pos::OptionTable(), true},
      {kvd::tail::OptionTable(), true},
  };
  std::string missing;
  const std::string_view names = KVD_COMMAND_NAMES;
  for (size_t at = 0; at < names.size();) {
    const size_t end = std::min(names.find(' ', at), names.size());
    const std::string program = kvd::StrCat("kvd-", names.substr(at, end - at));
    at = end + 1;
    const bool listed = std::any_of(commands.begin(), commands.end(), [&](const kvd::completion::CompletedCommand& c) {
      return c.table.command == program;
    });
    if (!listed) missing += kvd::StrCat(" ", program);
  }
  if (!missing.empty() || commands.size() != static_cast<size_t>(std::count(names.begin(), names.end(), ' ') + 1)) {
    const std::string message =
        kvd::StrCat("kvd-completion: the commands built and those listed here differ (missing:", missing,
                    "): list each command's OptionTable() in kvd/completion/main.cc\n");
    (void)!write(2, message.data(), message.size());
    return 1;
  }
  const kvd::Result<std::string> script = kvd::completion::BashCompletion(commands);
  if (!script.Ok()) {
    const std::string message = kvd::StrCat("kvd-completion: ", script.Err().Message(), "\n");
    (void)!write(2, message.data(), message.size());
    return 1;
  }
  bool ok = writeFile(dir + "/kvd", script.Value());
  for (const kvd::completion::CompletedCommand& command : commands) {
    // The loader sources the file by its path: the script beside it is the one to load.
    ok = writeFile(kvd::StrCat(dir, "/", command.table.command),
                   "# Completion for this command is kvd's, in the file beside this one.\n"
                   ". \"${BASH_SOURCE[0]%/*}/kvd\"\n") &&
         ok;
  }
  if (!ok) {
    const std::string message = kvd::StrCat("kvd-completion: cannot write into ", dir, "\n");
    (void)!write(2, message.data(), message.size());
    return 1;
  }
  return 0;
}
