/*
 * Checks that CleanPath works on the text alone: it drops repeated slashes and "." parts, and lets
 * ".." remove the part before it, stopping at "/".
 */
#include "kvd/path.h"

#include <gtest/gtest.h>

namespace kvd {
namespace {

TEST(CleanPathTest, Table) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/", "/"},
      {"//", "/"},
      {"/q//x/../", "/q"},
      {"/q/./s.log/", "/q/s.log"},
      {"/../..//a", "/a"},
      {"/a/b/../../..", "/"},
      {"/x.y.z/", "/x.y.z"},
      {"", "."},
      {"a/../..", ".."},
      {"./a//b/", "a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kvd
