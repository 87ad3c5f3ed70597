// The layout of the human reports: each finding a label and its value, the values in one
// column, and the lines that continue a finding under its value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kvd/cli/printer.h"

namespace kvd::cli {

// Values start in one column, after a label of at most this many characters and a blank;
// a longer label pushes its value along.
inline constexpr size_t findingLabelWidth = 10;

// "  label      value", indented by two.
void AddFinding(Printer& out, std::string_view label, std::string_view value);
// A line that continues the finding above it.
void AddFindingMore(Printer& out, std::string_view value);

// A count and its noun: "1 record", "1,024 records".
std::string CountOf(int64_t count, std::string_view one, std::string_view many);

}  // namespace kvd::cli
