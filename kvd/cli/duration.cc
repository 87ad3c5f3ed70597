#include "kvd/cli/duration.h"

#include <charconv>
#include <cmath>

namespace kvd::cli {

std::string DurationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < 1s) return d == 0ns ? "0s" : std::to_string(duration_cast<milliseconds>(d).count()) + "ms";
  if (d < 10min) return std::to_string(duration_cast<seconds>(d).count()) + "s";
  if (d < 10h) return std::to_string(duration_cast<minutes>(d).count()) + "m";
  // A consumer's position may be days old: its age still reads at a glance.
  if (d < 240h) return std::to_string(duration_cast<hours>(d).count()) + "h";
  return std::to_string(duration_cast<hours>(d).count() / 24) + "d";
}

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text, bool zeroAllowed) {
  // A zero needs no unit: it is the same in all of them.
  if (zeroAllowed && text == "0") return std::chrono::nanoseconds(0);
  const size_t unitAt = text.find_first_not_of("0123456789.");
  if (unitAt == 0 || unitAt == std::string_view::npos) return std::nullopt;
  double number = 0;
  const std::string_view digits = text.substr(0, unitAt);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  const std::string_view unit = text.substr(unitAt);
  double perUnit = 0;
  if (unit == "ns") perUnit = 1;
  if (unit == "us") perUnit = 1e3;
  if (unit == "ms") perUnit = 1e6;
  if (unit == "s") perUnit = 1e9;
  if (unit == "m") perUnit = 60e9;
  if (unit == "h") perUnit = 3600e9;
  if (perUnit == 0) return std::nullopt;
  if (zeroAllowed && number == 0) return std::chrono::nanoseconds(0);
  const double nanos = number * perUnit;
  // Longer than a day is a typing error more likely than a wish; it would also overflow
  // no clock, but a watch that never looks is no watch.
  if (!(nanos >= 1) || nanos > 86400e9) return std::nullopt;
  return std::chrono::nanoseconds(std::llround(nanos));
}

}  // namespace kvd::cli
