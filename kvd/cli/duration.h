// Durations as the commands' options take them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kvd::cli {

// A decimal number, fractions allowed, and a unit: ns, us, ms, s, m or h ("500ms", "2s",
// "1.5m"). Positive, at most a day; with `zeroAllowed`, also zero, written "0" alone or
// with a unit.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text, bool zeroAllowed = false);

// A duration as the reports write it, in the one unit that reads best at its size: "0s",
// "250ms", "42s", "125m", "31h", "383d" (whole units, cut down; minutes from 10 minutes
// on, hours from 10 hours, days from 10 days).
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace kvd::cli
