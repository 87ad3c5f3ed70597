/*
 * Carries out what Decide returns: writes kvd's own answer, or finds the program and replaces this
 * process with it. A successful execv never comes back, so the lines after it handle failure
 * alone.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvd/base/str_cat.h"
#include "kvd/cli/quote.h"
#include "kvd/cli/sink.h"
#include "kvd/driver/dispatch.h"

namespace {

// kvd's own directory, where the subcommands installed with it stand.
std::string selfDir() {
  std::string exe(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size());
  // readlink adds no terminator and cuts a long path silently, so a full buffer counts as failure.
  // The empty result sends FindProgram straight to PATH.
  if (n <= 0 || static_cast<size_t>(n) >= exe.size()) return "";
  exe.resize(static_cast<size_t>(n));
  return exe.substr(0, exe.rfind('/'));
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argc > 0 ? argv + 1 : argv, argv + (argc > 0 ? argc : 0));
  const kvd::driver::Decision decision = kvd::driver::Decide(args);
  kvd::cli::FdSink out(1);
  kvd::cli::FdSink err(2);
  if (decision.program.empty()) {
    (void)out.Write(decision.out);
    (void)err.Write(decision.err);
    return decision.status;
  }
  const std::string dir = selfDir();
  const char* path = std::getenv("PATH");
  const std::string program =
      kvd::driver::FindProgram(decision.program, dir, path != nullptr ? path : "",
                               [](const std::string& p) { return access(p.c_str(), X_OK) == 0; });
  if (program.empty()) {
    (void)err.Write(kvd::driver::NotFoundMessage(decision.program, dir));
    return kvd::driver::statusNotFound;
  }
  std::vector<char*> argvOut;
  // The program gets its plain name, such as kvd-tail, as argv[0], not the path found. These
  // pointers borrow from decision, which must stay alive until execv.
  argvOut.push_back(const_cast<char*>(decision.program.c_str()));
  for (const std::string& a : decision.args) argvOut.push_back(const_cast<char*>(a.c_str()));
  argvOut.push_back(nullptr);
  execv(program.c_str(), argvOut.data());
  // Saved first, since building the message may change errno.
  const int saved = errno;
  (void)err.Write(kvd::StrCat("kvd: cannot run ", kvd::cli::QuoteIfNeeded(program), ": ", std::strerror(saved), "\n"));
  return kvd::driver::statusCannotRun;
}
