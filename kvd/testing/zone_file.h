// Zone data files written byte by byte, for tests of the zone loader and for its fuzz
// seeds: unusual and forged files that no zone compiler would write.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kvd::testing {

// One local time type per offset, all with the abbreviation "LMT"; transitions as (time,
// type index).
struct ZoneSpec {
  // '\0' for a file of version 1, which holds only the block with 32-bit times.
  char version = '2';
  std::vector<std::pair<int64_t, uint8_t>> transitions;
  std::vector<std::pair<int32_t, bool>> types;  // (UTC offset, daylight time)
  std::string footer;
};

// The 44-byte header of a block, with the counts given (of leap seconds, standard and
// UT indicators: none).
std::string ZoneFileHeader(char version, uint32_t transitions, uint32_t types, uint32_t abbreviationBytes);

// A header and the data it counts, times taking `timeSize` bytes (4 or 8).
std::string ZoneFileBlock(const ZoneSpec& zone, int timeSize);

// A whole file: from version 2 on, a 32-bit block with one type and nothing else, the
// 64-bit block, and the footer between newlines.
std::string ZoneFile(const ZoneSpec& zone);

}  // namespace kvd::testing
