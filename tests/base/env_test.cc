/*
 * Sets real process state through libc and checks that the environment from OSEnv() reports it:
 * variables, clock, file system and working directory. Each directory case packs its checks into
 * the child's exit status. The parent sees only that status, so 0 has to mean that every step
 * held.
 */
#include "kvd/base/env.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kvd/testing/files.h"

namespace kvd {
namespace {

using kvd::testing::TempDir;

TEST(OSEnvTest, VariablesAndClockAreTheProcesss) {
  Env& env = OSEnv();
  ASSERT_EQ(::setenv("KVD_ENV_TEST", "a=b", 1), 0);
  EXPECT_EQ(env.Variable("KVD_ENV_TEST"), "a=b");
  // Set to nothing is not the same as unset: the first reads as an empty string, the second as
  // nullopt.
  ASSERT_EQ(::setenv("KVD_ENV_TEST", "", 1), 0);
  EXPECT_EQ(env.Variable("KVD_ENV_TEST"), "");
  ASSERT_EQ(::unsetenv("KVD_ENV_TEST"), 0);
  EXPECT_EQ(env.Variable("KVD_ENV_TEST"), std::nullopt);

  // Two readings bracket the call, so a second that ticks over midway cannot fail the test.
  const int64_t before = std::time(nullptr);
  const int64_t now = env.NowSeconds();
  EXPECT_GE(now, before);
  EXPECT_LE(now, std::time(nullptr));
  EXPECT_EQ(&env.Files(), &OSFileSystem());
}

// The cases that move the working directory run in child processes of their own.
TEST(OSEnvTest, WorkingDirectory) {
  EXPECT_EQ(OSEnv().WorkingDirectory().Value(), std::filesystem::current_path().string());

  const TempDir dir;
  // Longer than the first buffer tried.
  std::string deep = dir.Path();
  // Each level adds 201 bytes, so 30 levels add 6030, past Linux's PATH_MAX of 4096. The child
  // therefore makes and enters each directory by its relative name.
  EXPECT_EXIT(
      {
        bool ok = ::chdir(dir.Path().c_str()) == 0;
        for (int i = 0; ok && i < 30; ++i) {
          const std::string name(200, static_cast<char>('a' + i % 26));
          ok = ::mkdir(name.c_str(), 0700) == 0 && ::chdir(name.c_str()) == 0;
          deep += "/" + name;
        }
        const Result<std::string> cwd = OSEnv().WorkingDirectory();
        std::exit(ok && cwd.Ok() && cwd.Value() == deep ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");

  const std::string gone = dir.Path() + "/gone";
  EXPECT_EXIT(
      {
        const bool ok = ::mkdir(gone.c_str(), 0700) == 0 && ::chdir(gone.c_str()) == 0 && ::rmdir(gone.c_str()) == 0;
        const Result<std::string> cwd = OSEnv().WorkingDirectory();
        std::exit(ok && !cwd.Ok() && cwd.Err().Message() == "no such file or directory" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kvd
