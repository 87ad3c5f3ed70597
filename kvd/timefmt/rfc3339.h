// Header times as RFC 3339 text.
#pragma once

#include <cstdint>
#include <string>

#include "absl/time/time.h"

namespace kvd::timefmt {

// The instant `unix_seconds` as local date and time in `zone`, e.g.
// "2023-11-14T23:13:20+01:00". Every int64 value gives a date: the year grows
// past four digits and takes a "-" before year 0, and an offset's seconds are
// dropped from the text (but not from the local time).
std::string FormatRFC3339(int64_t unixSeconds, const absl::TimeZone& zone);

}  // namespace kvd::timefmt
