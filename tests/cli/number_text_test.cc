/*
 * Checks the short texts that stand for numbers: digits grouped by thousands, byte counts scaled
 * by powers of 1024, and shares in percent. The functions under test run while the table is being
 * built, so the loop at the end only compares finished strings and names a failing row by its
 * label.
 */
#include "kvd/cli/number_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace kvd::cli {
namespace {

// Rounding is to one decimal: 1075 / 1024 is about 1.0498 and gives 1.0, while 1076 / 1024 is
// about 1.0508 and gives 1.1. Percent must not round a small share to 0.0% or a nearly full one to
// 100.0%.
TEST(NumberTextTest, NumberTexts) {
  const struct {
    const char* label;
    std::string got;
    std::string_view want;
  } cases[] = {
      {"zero", GroupThousands(0), "0"},
      {"three digits", GroupThousands(999), "999"},
      {"four digits", GroupThousands(1000), "1,000"},
      {"seven digits", GroupThousands(1234567), "1,234,567"},
      {"negative", GroupThousands(-1234), "-1,234"},
      {"lowest int64", GroupThousands(std::numeric_limits<int64_t>::min()), "-9,223,372,036,854,775,808"},
      {"no bytes", HumanSize(0), "0 B"},
      {"just under a KiB", HumanSize(1023), "1023 B"},
      {"one KiB", HumanSize(1024), "1.0 KiB"},
      {"a twentieth rounds down", HumanSize(1024 + 51), "1.0 KiB"},
      {"past a twentieth rounds up", HumanSize(1024 + 52), "1.1 KiB"},
      {"rounds to the next unit, not to 1024.0", HumanSize((1 << 20) - 1), "1.0 MiB"},
      {"MiB", HumanSize(12897485), "12.3 MiB"},
      {"GiB", HumanSize(uint64_t{3} << 29), "1.5 GiB"},
      {"largest uint64", HumanSize(std::numeric_limits<uint64_t>::max()), "16.0 EiB"},
      {"share", Percent(2, 5), "40.0%"},
      {"a third rounds down", Percent(1, 3), "33.3%"},
      {"two thirds round up", Percent(2, 3), "66.7%"},
      {"all", Percent(5, 5), "100.0%"},
      {"nothing", Percent(0, 5), "0.0%"},
      {"nothing of nothing", Percent(0, 0), "0.0%"},
      {"a little is not nothing", Percent(1, 1000000), "<0.1%"},
      {"almost all is not all", Percent(999999, 1000000), ">99.9%"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.label;
}

}  // namespace
}  // namespace kvd::cli
