// The local time zone, chosen by the value of the TZ environment variable.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "kvd/base/file_system.h"

namespace kvd::timefmt {

// Where zone data is looked for. Tests point these at temporary directories.
struct ZoneFiles {
  // The zone file used when TZ is unset.
  std::string systemZone = "/etc/localtime";
  // The directories searched, in order, for a zone named by TZ.
  std::vector<std::string> dirs = {
      "/usr/share/zoneinfo/",
      "/usr/share/lib/zoneinfo/",
      "/usr/lib/locale/TZ/",
      "/etc/zoneinfo",
  };
};

// The zone that the TZ rules choose; `tz` is TZ's value, or nullopt when TZ is
// unset. Zone data is read and screened through `fs`, and the file that passes is then
// loaded by its path, from the system's file system. Whatever cannot be loaded gives UTC,
// silently.
absl::TimeZone ZoneForTZ(const std::optional<std::string>& tz, FileSystem& fs, const ZoneFiles& files = ZoneFiles());

}  // namespace kvd::timefmt
