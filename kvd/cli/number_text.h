// Numbers as an operator reads them in a report: counts with their thousands grouped,
// sizes in binary units, shares in percent.
#pragma once

#include <cstdint>
#include <string>

namespace kvd::cli {

// "1,234,567", "-1,234", "0".
std::string GroupThousands(int64_t value);

// Below 1 KiB the exact count ("0 B", "1023 B"); from there one decimal in the largest
// binary unit that keeps the number at 1 or more ("1.0 KiB", "12.3 MiB", "1.5 GiB", up
// to EiB). The decimal is rounded to the nearest tenth, halves up; a value that would
// round to 1024.0 of a unit is shown as 1.0 of the next one.
std::string HumanSize(uint64_t bytes);

// `part` as a share of `whole` with one decimal, rounded to the nearest tenth: "40.0%".
// A share that is not nothing never shows as "0.0%", nor one short of all as "100.0%":
// those read "<0.1%" and ">99.9%", since an operator asking how far behind a consumer is
// must not be told "0.0%" while records wait. A `whole` of 0 or less gives "0.0%": there
// is nothing to fall behind on.
std::string Percent(int64_t part, int64_t whole);

}  // namespace kvd::cli
