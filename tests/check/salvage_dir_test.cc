/*
 * Asks PrepareSalvageDirectory to take one directory for one input file and compares the text of
 * the error. Each case gets the same small tree of directories and symbolic links. A refusal
 * repeats the paths as the caller spelled them, although the check itself has to look through
 * links.
 */
#include "kvd/check/salvage_dir.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvd/testing/test_env.h"

namespace kvd::check {
namespace {

TEST(SalvageDirectoryTest, NeverAnInputsDirectoryByAnyName) {
  const struct {
    const char* label;
    std::string dir;
    std::string input;
    // Empty when the directory may be used.
    std::string wantError;
  } cases[] = {
      {"another directory", "/out", "/q/s.d.m.1.log", ""},
      {"made when missing", "/new", "/q/s.d.m.1.log", ""},
      {"the input's directory", "/q", "/q/s.d.m.1.log", "/q holds the input /q/s.d.m.1.log; choose another directory"},
      {"a link to the input's directory", "/q-link", "/q/s.d.m.1.log",
       "/q-link holds the input /q/s.d.m.1.log; choose another directory"},
      {"the input named through a link from elsewhere", "/q", "/elsewhere/s.d.m.1.log",
       "/q holds the input /elsewhere/s.d.m.1.log; choose another directory"},
      {"the input named through a linked directory", "/q", "/q-link/s.d.m.1.log",
       "/q holds the input /q-link/s.d.m.1.log; choose another directory"},
      {"a dangling link as the input", "/out", "/elsewhere/gone.log", ""},
      {"a file", "/q/s.d.m.1.log", "/elsewhere/s.d.m.1.log", "/q/s.d.m.1.log is not a directory"},
      {"no parent", "/none/out", "/q/s.d.m.1.log", "mkdir /none/out: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Built anew for each case, because an accepted directory may be created: /new from one case
    // must not be there in another.
    testing::TestEnv env;
    env.Mem().AddFile("/q/s.d.m.1.log", "");
    env.Mem().AddDirectory("/out");
    env.Mem().AddSymlink("/q-link", "/q");
    // Here the input's own parent is /elsewhere while its file lies in /q, so comparing parent
    // paths as text would wrongly accept /q.
    env.Mem().AddSymlink("/elsewhere/s.d.m.1.log", "/q/s.d.m.1.log");
    env.Mem().AddSymlink("/elsewhere/gone.log", "/q/gone.log");
    const Error err = PrepareSalvageDirectory(c.dir, {Input{.path = c.input, .nameOK = true}}, env);
    EXPECT_EQ(err.Message(), c.wantError);
    if (c.wantError.empty()) {
      EXPECT_TRUE(env.Files().Stat(c.dir).Value().directory);
    }
  }
}

}  // namespace
}  // namespace kvd::check
