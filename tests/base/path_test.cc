/*
 * Runs CleanPath over a table of inputs and expected results, naming the row that fails.
 */
#include "kvd/base/path.h"

#include <gtest/gtest.h>

namespace kvd {
namespace {

TEST(CleanPathTest, Table) {
  // A .. at the root is dropped, so /../..//a gives /a. In a relative path the first .. of a/../..
  // cancels a and the second stays.
  const struct {
    const char* what;
    const char* in;
    const char* want;
  } cases[] = {
      {"the root", "/", "/"},
      {"the root, slash doubled", "//", "/"},
      {"a doubled slash, .. and a trailing slash", "/q//x/../", "/q"},
      {"a . element", "/q/./s.log/", "/q/s.log"},
      {".. above the root", "/../..//a", "/a"},
      {"back up past the root", "/a/b/../../..", "/"},
      {"dots inside a name", "/x.y.z/", "/x.y.z"},
      {"nothing", "", "."},
      {"a relative .. that stays", "a/../..", ".."},
      {"a relative path", "./a//b/", "a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.what;
}

}  // namespace
}  // namespace kvd
