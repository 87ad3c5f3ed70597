/*
 * Checks that ResolvePaths rewrites lists and single paths in place as absolute, tidied paths,
 * with the working directory taken from the environment.
 */
#include "kvd/cli/path_resolve.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvd/testing/test_env.h"

namespace kvd::cli {
namespace {

TEST(ResolvePathsTest, EveryPathAbsoluteInOneCall) {
  testing::TestEnv env;
  env.Mem().AddDirectory("/w/d");
  env.Mem().SetWorkingDirectory("/w/d");
  std::vector<std::string> operands = {"a.log", "../b.log", "/x//y/./z.log", "-"};
  std::string pos = "p.pos";
  std::string none;
  // An empty string and a null pointer stand for paths not given and are passed over, while "-" is
  // resolved like an ordinary name.
  ASSERT_TRUE(ResolvePaths({&operands}, {&pos, &none, nullptr}, env).Ok());
  EXPECT_EQ(operands, (std::vector<std::string>{"/w/d/a.log", "/w/b.log", "/x/y/z.log", "/w/d/-"}));
  EXPECT_EQ(pos, "/w/d/p.pos");
  EXPECT_EQ(none, "");

  // Without a working directory only a relative path fails, and says why.
  env.Mem().RemoveAll("/w/d");
  std::string absolute = "/q/./s.d.m.1.log";
  EXPECT_TRUE(ResolvePaths({&absolute}, env).Ok());
  EXPECT_EQ(absolute, "/q/s.d.m.1.log");
  std::string relative = "s.d.m.1.log";
  const Error err = ResolvePaths({&absolute, &relative}, env);
  EXPECT_FALSE(err.Ok());
  // The failed call leaves the relative path as it was.
  EXPECT_EQ(relative, "s.d.m.1.log");
}

}  // namespace
}  // namespace kvd::cli
