/*
 * Checks both directions between text and nanoseconds: ParseDuration, which answers nullopt for
 * what it refuses, and DurationText, which cuts a duration down to whole units.
 */
#include "kvd/cli/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace kvd::cli {
namespace {

using namespace std::chrono_literals;

// Zero is refused unless the second argument is true, and the ceiling lies at 24h or between it
// and 25h.
TEST(DurationTest, TheUnitsTheBoundsAndZero) {
  const struct {
    const char* text;
    std::optional<std::chrono::nanoseconds> want;
  } cases[] = {
      {"500ms", 500ms},
      {"2s", 2s},
      {"1.5m", 90s},
      {"250us", 250us},
      {"1h", 1h},
      {"24h", 24h},
      {"25h", std::nullopt},
      {"0s", std::nullopt},
      {"5", std::nullopt},
      {"ms", std::nullopt},
      {"1.2.3s", std::nullopt},
      {"2 s", std::nullopt},
      {"-1s", std::nullopt},
      {"1d", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDuration(c.text), c.want) << c.text;
  // Where zero means "no wait at all".
  for (const char* zero : {"0", "0s", "0.0ms"}) EXPECT_EQ(ParseDuration(zero, true), 0ns) << zero;
  EXPECT_EQ(ParseDuration("10s", true), 10s);
  EXPECT_EQ(ParseDuration("-0", true), std::nullopt);
}

// Fractions are dropped, not rounded: 599999ms reads 599s, and 7259s, one second short of 121
// minutes, reads 120m.
TEST(DurationTest, TextInTheUnitThatReadsBest) {
  const struct {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"}, {1ns, "0ms"},       {250ms, "250ms"}, {999ms, "999ms"},
      {1s, "1s"},  {599999ms, "599s"}, {10min, "10m"},   {7259s, "120m"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace kvd::cli
