#include "kvd/cli/number_text.h"

#include <array>
#include <cmath>
#include <string_view>

#include "kvd/base/str_cat.h"

namespace kvd::cli {
namespace {

// "12.3" from 123.
std::string tenthsText(uint64_t tenths) { return StrCat(tenths / 10, '.', static_cast<char>('0' + tenths % 10)); }

}  // namespace

std::string GroupThousands(int64_t value) {
  // The magnitude is taken unsigned so that the lowest int64 has one too.
  const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  const std::string digits = StrCat(magnitude);
  std::string out = value < 0 ? "-" : "";
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string HumanSize(uint64_t bytes) {
  static constexpr std::array<std::string_view, 6> units = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return StrCat(bytes, " B");
  size_t unit = 0;
  while (unit + 1 < units.size() && bytes >> (10 * (unit + 2)) != 0) ++unit;
  for (;; ++unit) {
    const uint64_t divisor = uint64_t{1} << (10 * (unit + 1));
    // Whole units and the remainder apart, so that nothing overflows near the top of
    // uint64: the remainder is below 2^60, and ten of it still fits.
    const uint64_t tenths = bytes / divisor * 10 + (bytes % divisor * 10 + divisor / 2) / divisor;
    if (tenths < 10240 || unit + 1 == units.size()) return StrCat(tenthsText(tenths), ' ', units[unit]);
  }
}

std::string Percent(int64_t part, int64_t whole) {
  if (whole <= 0) return "0.0%";
  const double tenths = std::floor(1000.0 * static_cast<double>(part) / static_cast<double>(whole) + 0.5);
  if (tenths == 0 && part > 0) return "<0.1%";
  if (tenths == 1000 && part < whole) return ">99.9%";
  if (tenths < 0) return StrCat('-', tenthsText(static_cast<uint64_t>(-tenths)), '%');
  return StrCat(tenthsText(static_cast<uint64_t>(tenths)), '%');
}

}  // namespace kvd::cli
