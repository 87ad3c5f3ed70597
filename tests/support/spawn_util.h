// Running the built kvd-dump, kvd-check and kvd-tail binaries as child processes, for tests that
// need a real process: its own address space, its peak memory, a writer running beside
// it, standard streams that are files rather than terminals.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kvd/testing/files.h"

extern char** environ;

namespace kvd::testing {

struct ChildOutcome {
  int status = -1;  // the exit status, or -1 when the child did not exit normally
  std::string out;
  std::string err;
  long maxRssKb = 0;
};

// The binary under test, from the environment the test runner sets.
inline std::string KvdDumpBinary() {
  const char* binary = std::getenv("KVD_DUMP");
  return binary != nullptr ? binary : "";
}

inline std::string KvdCheckBinary() {
  const char* binary = std::getenv("KVD_CHECK");
  return binary != nullptr ? binary : "";
}

inline std::string KvdTailBinary() {
  const char* binary = std::getenv("KVD_TAIL");
  return binary != nullptr ? binary : "";
}

// Whether the binary runs behind $KVD_DUMP_PREFIX, a checker such as valgrind, whose
// own memory and speed then stand in the way of measuring the binary's.
inline bool UnderChecker() {
  const char* prefix = std::getenv("KVD_DUMP_PREFIX");
  return prefix != nullptr && *prefix != '\0';
}

// Runs `binary` with `args` and the environment plus `env` ("NAME=value" entries, which
// replace inherited ones), standard output and standard error caught in files under
// `scratch_dir`, or standard output sent to `outPath` when one is given and then not read.
// $KVD_DUMP_PREFIX, when set, goes in front of it.
inline ChildOutcome RunBinary(const std::string& binary, const std::vector<std::string>& args,
                              const std::vector<std::string>& env, const std::string& scratchDir,
                              const std::string& outPath = "") {
  if (binary.empty()) return {-1, "", "KVD_DUMP and KVD_CHECK must name the binaries\n", 0};
  // The shell puts the prefix, if any, in front and then gives way to the command.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec $KVD_DUMP_PREFIX \"$0\" \"$@\"", binary};
  argv.insert(argv.end(), args.begin(), args.end());

  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& override : env) {
      replaced = replaced || entry.substr(0, entry.find('=') + 1) == override.substr(0, override.find('=') + 1);
    }
    if (!replaced) envs.push_back(entry);
  }
  envs.insert(envs.end(), env.begin(), env.end());

  const auto pointers = [](std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (std::string& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
  };
  std::vector<char*> argvP = pointers(argv);
  std::vector<char*> envP = pointers(envs);

  const std::string outFile = outPath.empty() ? scratchDir + "/child.stdout" : outPath;
  const std::string errPath = scratchDir + "/child.stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  ChildOutcome outcome;
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argvP[0], &actions, nullptr, argvP.data(), envP.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return outcome;

  int raw = 0;
  struct rusage usage {};
  if (::wait4(pid, &raw, 0, &usage) != pid) return outcome;
  outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  if (outPath.empty()) outcome.out = ReadFileBytes(outFile);
  outcome.err = ReadFileBytes(errPath);
  outcome.maxRssKb = usage.ru_maxrss;
  return outcome;
}

// Starts `binary` with `args` behind $KVD_DUMP_PREFIX, as RunBinary does, but without
// waiting for it, standard output and standard error in files under `scratchDir`, and with
// the signals the commands handle at their defaults whatever the test runner left them at.
// -1 when it cannot be started.
inline pid_t StartBinary(const std::string& binary, const std::vector<std::string>& args,
                         const std::string& scratchDir) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec $KVD_DUMP_PREFIX \"$0\" \"$@\"", binary};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = scratchDir + "/child.stdout";
  const std::string err = scratchDir + "/child.stderr";
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  if (posix_spawn(&pid, pointers[0], &actions, &attributes, pointers.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return pid;
}

inline ChildOutcome RunKvdDumpBinary(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                     const std::string& scratchDir, const std::string& outPath = "") {
  return RunBinary(KvdDumpBinary(), args, env, scratchDir, outPath);
}

}  // namespace kvd::testing
