#include "kvd/timefmt/rfc3339.h"

#include <cstdint>
#include <string>

#include "kvd/coding/coding.h"

namespace kvd::timefmt {
namespace {

constexpr int64_t secondsPerDay = 86400;
constexpr int64_t secondsPer400Years = 146097 * secondsPerDay;

// absl overflows int64 (undefined behaviour) when it counts 400-year cycles from
// a zone's last transition up to an instant near INT64_MAX, if that transition
// is early enough, as in a zone file that holds a daylight-saving rule but few
// or no transitions. Past the last transition the offsets repeat every 400
// years, as the Gregorian calendar does, so such instants are asked about whole
// cycles earlier. ZoneForTZ admits no transition beyond 2^59, absl extends a
// rule by 400 years, and so 2^60 is safely past the last transition.
constexpr int64_t lateInstant = int64_t{1} << 60;

int64_t offsetQueryInstant(int64_t unixSeconds) {
  if (unixSeconds <= lateInstant) return unixSeconds;
  const int64_t r = (unixSeconds - lateInstant) % secondsPer400Years;
  return r == 0 ? lateInstant : lateInstant - secondsPer400Years + r;
}

// Division that rounds towards minus infinity, so that times before the epoch
// land on the day they belong to.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct CivilDate {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// Proleptic Gregorian date of a day count from 1970-01-01, by 400-year eras
// (146097 days each) counted from 0000-03-01, so that the leap day ends its
// year. Every intermediate stays far inside int64 for any day count that an
// int64 of seconds can produce.
CivilDate civilFromDays(int64_t days) {
  const int64_t z = days + 719468;  // days since 0000-03-01
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;                                       // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11], March = 0
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

std::string FormatRFC3339(int64_t unixSeconds, const absl::TimeZone& zone) {
  const int offset = zone.At(absl::FromUnixSeconds(offsetQueryInstant(unixSeconds))).offset;

  // Split into days and seconds of the day before applying the offset: the
  // local time may lie outside int64 at either end, its day count never does.
  int64_t days = unixSeconds / secondsPerDay;
  int64_t secondOfDay = unixSeconds % secondsPerDay;
  secondOfDay += offset;
  days += floorDiv(secondOfDay, secondsPerDay);
  secondOfDay -= floorDiv(secondOfDay, secondsPerDay) * secondsPerDay;

  const CivilDate date = civilFromDays(days);
  const auto second = static_cast<uint64_t>(secondOfDay);

  // At most 33 bytes: a sign, a year of at most 12 digits (an int64 of seconds spans less
  // than 3e11 years), the fixed-width fields and the offset. Each field is given the room
  // EncodeDecimal asks for, MaxDecimalLength bytes.
  char text[64];
  char* p = text;
  if (date.year < 0) *p++ = '-';
  // The magnitude of any reachable year is far from INT64_MIN, so negating is safe.
  p = coding::EncodeDecimal(p, static_cast<uint64_t>(date.year < 0 ? -date.year : date.year), 4);
  *p++ = '-';
  p = coding::EncodeDecimal(p, static_cast<uint64_t>(date.month), 2);
  *p++ = '-';
  p = coding::EncodeDecimal(p, static_cast<uint64_t>(date.day), 2);
  *p++ = 'T';
  p = coding::EncodeDecimal(p, second / 3600, 2);
  *p++ = ':';
  p = coding::EncodeDecimal(p, second / 60 % 60, 2);
  *p++ = ':';
  p = coding::EncodeDecimal(p, second % 60, 2);

  // Only a zero offset reads as "Z". The sign says on which side of UTC the zone lies,
  // even when fewer than 60 seconds of the offset remain to show ("-00:00").
  if (offset == 0) {
    *p++ = 'Z';
  } else {
    *p++ = offset < 0 ? '-' : '+';
    const auto minutes = static_cast<uint64_t>(offset < 0 ? -offset : offset) / 60;  // towards zero
    p = coding::EncodeDecimal(p, minutes / 60, 2);
    *p++ = ':';
    p = coding::EncodeDecimal(p, minutes % 60, 2);
  }
  return std::string(text, p);
}

}  // namespace kvd::timefmt
