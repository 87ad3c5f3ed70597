// Zone data loading: TZ names a file holding the input. Whatever it holds, choosing the
// zone and showing a few instants in it, the extremes included, neither fails nor hangs,
// and every date has the RFC 3339 shape.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "kvd/timefmt/local_zone.h"
#include "kvd/timefmt/rfc3339.h"

namespace {

using kvd::fuzzing::Fail;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// [-]YYYY[Y...]-MM-DDThh:mm:ss followed by Z or +hh:mm / -hh:mm.
bool hasRfC3339Shape(std::string_view s) {
  if (s.starts_with('-')) s.remove_prefix(1);
  size_t year = 0;
  while (year < s.size() && isDigit(s[year])) ++year;
  if (year < 4) return false;
  s.remove_prefix(year);
  const std::string_view rest =
      s.ends_with('Z') ? s.substr(0, s.size() - 1) : s.substr(0, s.size() >= 6 ? s.size() - 6 : 0);
  const std::string_view pattern = "-00-00T00:00:00";
  if (rest.size() != pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '0' ? !isDigit(rest[i]) : rest[i] != pattern[i]) return false;
  }
  if (s.ends_with('Z')) return true;
  const std::string_view offset = s.substr(s.size() - 6);
  return (offset[0] == '+' || offset[0] == '-') && isDigit(offset[1]) && isDigit(offset[2]) && offset[3] == ':' &&
         isDigit(offset[4]) && isDigit(offset[5]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // absl keeps every zone it has loaded under its name for the rest of the process, so
  // each input needs a name of its own to be loaded at all.
  static uint64_t serial = 0;
  const std::string path = kvd::fuzzing::ScratchDir() + "/zone-" + std::to_string(serial++);
  kvd::fuzzing::WriteFile(path, std::string_view(reinterpret_cast<const char*>(data), size));
  const absl::TimeZone zone = kvd::timefmt::ZoneForTZ(path, kvd::OSFileSystem());
  ::unlink(path.c_str());

  constexpr int64_t int64Min = std::numeric_limits<int64_t>::min();
  constexpr int64_t int64Max = std::numeric_limits<int64_t>::max();
  for (const int64_t t : {int64Min, int64Min + 1, -(int64_t{1} << 59), int64_t{-1}, int64_t{0}, int64_t{1700000000},
                          int64_t{1} << 59, (int64_t{1} << 60) + 1, int64Max - 1, int64Max}) {
    if (!hasRfC3339Shape(kvd::timefmt::FormatRFC3339(t, zone))) Fail("a date without the RFC 3339 shape");
  }
  return 0;
}
