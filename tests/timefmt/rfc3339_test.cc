#include "kvd/timefmt/rfc3339.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

namespace kvd::timefmt {
namespace {

constexpr int64_t int64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t int64Max = std::numeric_limits<int64_t>::max();

// Real zone data, for historical offsets and the rule after the last transition.
absl::TimeZone systemZone(const std::string& name) {
  absl::TimeZone zone;
  EXPECT_TRUE(absl::LoadTimeZone("/usr/share/zoneinfo/" + name, &zone)) << "missing zone data: " << name;
  return zone;
}

struct Case {
  const char* what;
  int64_t seconds;
  absl::TimeZone zone;
  std::string want;
};

TEST(FormatRFC3339Test, Table) {
  const absl::TimeZone utc = absl::UTCTimeZone();
  const absl::TimeZone east = absl::FixedTimeZone(14 * 3600);
  const absl::TimeZone west = absl::FixedTimeZone(-12 * 3600);
  const absl::TimeZone berlin = systemZone("Europe/Berlin");
  const absl::TimeZone newYork = systemZone("America/New_York");

  const Case cases[] = {
      {"the epoch", 0, utc, "1970-01-01T00:00:00Z"},
      {"a second before the epoch", -1, utc, "1969-12-31T23:59:59Z"},
      {"the example header's time in Berlin", 1700000000, berlin, "2023-11-14T23:13:20+01:00"},

      // Calendar: leap rules, year 0 and its neighbours, more than four digits.
      {"a leap day", 951782400, utc, "2000-02-29T00:00:00Z"},
      {"1900 has no leap day", -2203891200, utc, "1900-03-01T00:00:00Z"},
      {"the start of year 0", -62167219200, utc, "0000-01-01T00:00:00Z"},
      {"year 0 is a leap year", -62162121600, utc, "0000-02-29T00:00:00Z"},
      {"a second before year 0", -62167219201, utc, "-0001-12-31T23:59:59Z"},
      {"a five-digit year", 253402300800, utc, "10000-01-01T00:00:00Z"},

      // Offsets: half hours, local mean time with seconds (dropped from the
      // text, truncated towards zero, but kept in the local time), one under a
      // minute, and the daylight-saving rule past the last stored transition.
      {"a half-hour offset", 1700000000, systemZone("Asia/Kolkata"), "2023-11-15T03:43:20+05:30"},
      {"local mean time with seconds, east", -2208988800, systemZone("Europe/Amsterdam"), "1900-01-01T00:19:32+00:19"},
      {"local mean time with seconds, west", -2840140800, newYork, "1879-12-31T19:03:58-04:56"},
      {"local mean time under a minute west", -2208988800, systemZone("Africa/Accra"), "1899-12-31T23:59:08-00:00"},
      {"summer past the last transition", 4117996800, berlin, "2100-06-30T02:00:00+02:00"},
      {"winter past the last transition", 4102444800, berlin, "2100-01-01T01:00:00+01:00"},
      {"summer past the last transition, west", 4117996800, newYork, "2100-06-29T20:00:00-04:00"},

      // The ends of int64, where local time leaves the int64 range.
      {"the largest time", int64Max, utc, "292277026596-12-04T15:30:07Z"},
      {"the smallest time", int64Min, utc, "-292277022657-01-27T08:29:52Z"},
      {"the largest time, 14 hours east", int64Max, east, "292277026596-12-05T05:30:07+14:00"},
      {"the largest time, 12 hours west", int64Max, west, "292277026596-12-04T03:30:07-12:00"},
      {"the smallest time, 14 hours east", int64Min, east, "-292277022657-01-27T22:29:52+14:00"},
      {"the smallest time, 12 hours west", int64Min, west, "-292277022657-01-26T20:29:52-12:00"},
      {"the largest time in Berlin", int64Max, berlin, "292277026596-12-04T16:30:07+01:00"},
      {"the smallest time in New York", int64Min, newYork, "-292277022657-01-27T03:33:50-04:56"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.seconds, c.zone), c.want) << c.what;
  }
}

// absl's own calendar, as an independent check of the date and time: across
// the whole int64 range, and densely over the years 0 to 5000.
TEST(FormatRFC3339Test, AgreesWithAbslCalendar) {
  const absl::TimeZone zones[] = {absl::UTCTimeZone(), systemZone("Europe/Berlin"), systemZone("America/New_York")};
  struct Sweep {
    const char* what;
    int64_t from, to, step;  // odd steps, so days and times of day vary
  };
  const Sweep sweeps[] = {{"the whole range", int64Min, int64Max, int64Max / 500 + 617123},
                          {"the years 0 to 5000, densely", -62167219200, 95617584000, 157766471}};
  for (const absl::TimeZone& zone : zones) {
    for (const Sweep& sweep : sweeps) {
      for (int64_t s = sweep.from;; s += sweep.step) {
        const absl::CivilSecond cs = zone.At(absl::FromUnixSeconds(s)).cs;
        char want[64];
        std::snprintf(want, sizeof want, "%s%04" PRId64 "-%02d-%02dT%02d:%02d:%02d", cs.year() < 0 ? "-" : "",
                      cs.year() < 0 ? -cs.year() : cs.year(), cs.month(), cs.day(), cs.hour(), cs.minute(),
                      cs.second());
        const std::string got = FormatRFC3339(s, zone);
        ASSERT_EQ(got.substr(0, got.find_first_of("Z+-", got.find('T'))), want)
            << sweep.what << ": " << s << " in " << zone.name();
        if (s > sweep.to - sweep.step) break;
      }
    }
  }
}

}  // namespace
}  // namespace kvd::timefmt
