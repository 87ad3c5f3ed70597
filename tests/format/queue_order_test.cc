#include "kvd/format/queue_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kvd {
namespace {

TEST(QueueFileOrderTest, SortsByFieldsWithNumericFieldThree) {
  // Listed in the order they must come out; shuffled below.
  const std::vector<std::string> ordered = {
      "a.b.c.2.log",  "a.b.c.010.log" /* equal values fall back to the bytes */,
      "a.b.c.10.log", "a.b.c.x.log",
      "a.b.d.1.log",  "a.c.a.1.log",
      "b.a.a.1.log",  ".z.a.a.1.log" /* the leading dot belongs to the source */,
  };
  std::vector<std::string> sorted = ordered;
  std::reverse(sorted.begin(), sorted.end());
  std::sort(sorted.begin(), sorted.end(), QueueFileOrder);
  std::vector<std::string> expected = ordered;
  // ".z" sorts before "a" byte-wise.
  std::rotate(expected.begin(), expected.end() - 1, expected.end());
  EXPECT_EQ(sorted, expected);
}

// Numbers by value and other values as text, mixed, must still give one order, whatever
// order the directory lists them in.
TEST(QueueFileOrderTest, IsATotalOrder) {
  std::vector<std::string> names = {"s.d.m.1a.log", "s.d.m.10.log", "s.d.m.2.log", "s.d.m.02.log", "s.d.m.b.log"};
  std::sort(names.begin(), names.end());
  const std::vector<std::string> ordered = {"s.d.m.02.log", "s.d.m.2.log", "s.d.m.10.log", "s.d.m.1a.log",
                                            "s.d.m.b.log"};
  do {
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end(), QueueFileOrder);
    ASSERT_EQ(sorted, ordered);
  } while (std::next_permutation(names.begin(), names.end()));
}

TEST(QueueFileOrderTest, HugeNumbersCompareByValue) {
  EXPECT_TRUE(QueueFileOrder("s.d.m.99999999999999999999.log", "s.d.m.100000000000000000000.log"));
  EXPECT_FALSE(QueueFileOrder("s.d.m.100000000000000000000.log", "s.d.m.99999999999999999999.log"));
}

TEST(SameQueueTest, SourceDestinationAndMethod) {
  EXPECT_TRUE(SameQueue("s.d.m.1.log", "s.d.m.20.log"));
  EXPECT_TRUE(SameQueue(".s.d.m.1.log", ".s.d.m.x.log"));
  EXPECT_FALSE(SameQueue("s.d.m.1.log", "s.d.n.1.log"));
  EXPECT_FALSE(SameQueue("s.d.m.1.log", "s.e.m.1.log"));
  EXPECT_FALSE(SameQueue("s.d.m.1.log", "t.d.m.1.log"));
  EXPECT_FALSE(SameQueue(".s.d.m.1.log", "s.d.m.1.log"));
}

}  // namespace
}  // namespace kvd
