// Durations as the commands' options take them.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace kvd::cli {

// A decimal number, fractions allowed, and a unit: ns, us, ms, s, m or h ("500ms", "2s",
// "1.5m"). Positive, at most a day; with `zeroAllowed`, also zero, written "0" alone or
// with a unit.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text, bool zeroAllowed = false);

}  // namespace kvd::cli
