#include "kvd/timefmt/local_zone.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kvd/base/read_full.h"
#include "kvd/coding/coding.h"

namespace kvd::timefmt {
namespace {

// absl's zone loader trusts a TZif file more than a zone file from TZ deserves.
// It reads the whole data block into a buffer sized by the header's counts
// (a few forged bytes claim tens of gigabytes and end in bad_alloc), reads the
// footer up to the next line feed however far that is, blocks on opening a
// FIFO, spins forever looking for a standard-time type when there are 256 or
// more types and all are daylight time, and overflows int64 on transition times
// near the ends of the range. So a candidate must first pass zonePlausible.
// Real zone files are a few kilobytes.
constexpr int64_t maxZoneFileSize = int64_t{1} << 20;
// Transitions within this bound keep absl's arithmetic in range; old zone
// compilers wrote -2^59 as the first transition, so it stays allowed.
constexpr int64_t maxTransitionMagnitude = int64_t{1} << 59;

constexpr size_t tzifHeaderSize = 44;

// Reads a regular file of at most maxZoneFileSize bytes. Asking first what the file is
// keeps the open from waiting on a FIFO; one put in its place just after is, like the
// file absl opens again below, beyond what this protects against.
std::optional<std::string> readSmallRegularFile(const std::string& path, FileSystem& fs) {
  const Result<FileInfo> info = fs.Stat(path);
  if (!info.Ok() || !info.Value().regular || info.Value().size > maxZoneFileSize) return std::nullopt;
  Result<std::unique_ptr<File>> file = fs.Open(path);
  if (!file.Ok()) return std::nullopt;
  std::string bytes(static_cast<size_t>(info.Value().size), '\0');
  const std::span<uint8_t> buf(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
  if (!buf.empty() && !ReadFull(*file.Value(), buf).err.Ok()) return std::nullopt;
  return bytes;
}

struct TzifCounts {
  uint64_t isut, isstd, leap, time, type, chars;

  // Length of the data block that follows the header; `timeSize` is 4 in the
  // first block and 8 in the second. Counts are below 2^32, so no overflow.
  uint64_t BlockLength(uint64_t timeSize) const {
    return time * (timeSize + 1) + type * 6 + chars + leap * (timeSize + 4) + isstd + isut;
  }
};

std::optional<TzifCounts> readHeader(std::string_view data, uint64_t at) {
  if (at > data.size() || data.size() - at < tzifHeaderSize) return std::nullopt;
  if (data.substr(static_cast<size_t>(at), 4) != "TZif") return std::nullopt;
  const auto count = [&](size_t i) { return coding::DecodeBigEndian32(data.data() + at + 20 + 4 * i); };
  return TzifCounts{count(0), count(1), count(2), count(3), count(4), count(5)};
}

// Whether absl can be handed this file without risk; files it would reject on
// its own are let through.
bool zonePlausible(std::string_view data) {
  auto counts = readHeader(data, 0);
  if (!counts) return false;
  uint64_t block = tzifHeaderSize;
  uint64_t timeSize = 4;
  if (data[4] != '\0') {  // version 2 and later: absl reads the 64-bit block
    const uint64_t secondHeader = block + counts->BlockLength(4);
    counts = readHeader(data, secondHeader);
    if (!counts) return false;
    block = secondHeader + tzifHeaderSize;
    timeSize = 8;
  }
  if (block + counts->BlockLength(timeSize) > data.size()) return false;

  const uint64_t types = block + counts->time * (timeSize + 1);
  if (counts->type >= 256) {
    bool hasStandardType = false;
    for (uint64_t i = 0; i < 256 && !hasStandardType; ++i) {
      hasStandardType = data[static_cast<size_t>(types + 6 * i + 4)] == '\0';
    }
    if (!hasStandardType) return false;
  }
  if (timeSize == 8) {
    for (uint64_t i = 0; i < counts->time; ++i) {
      const auto t = static_cast<int64_t>(coding::DecodeBigEndian64(data.data() + block + 8 * i));
      if (t < -maxTransitionMagnitude || t > maxTransitionMagnitude) return false;
    }
  }
  return true;
}

bool loadZoneFile(const std::string& path, FileSystem& fs, absl::TimeZone* zone) {
  const std::optional<std::string> data = readSmallRegularFile(path, fs);
  if (!data || !zonePlausible(*data)) return false;
  // absl takes a name that begins with "/" as a path of its own, without
  // consulting TZDIR or its built-in names. It opens the file again: one
  // replaced in between is beyond what this screening protects against.
  return absl::LoadTimeZone(path, zone);
}

}  // namespace

absl::TimeZone ZoneForTZ(const std::optional<std::string>& tz, FileSystem& fs, const ZoneFiles& files) {
  absl::TimeZone zone;
  if (!tz) {
    if (loadZoneFile(files.systemZone, fs, &zone)) return zone;
    return absl::UTCTimeZone();
  }
  std::string_view value = *tz;
  if (!value.empty() && value.front() == ':') value.remove_prefix(1);
  if (value.empty() || value == "UTC") return absl::UTCTimeZone();
  if (value.front() == '/') {
    if (loadZoneFile(std::string(value), fs, &zone)) return zone;
    return absl::UTCTimeZone();
  }
  for (const std::string& dir : files.dirs) {
    std::string path = dir;
    if (path.empty() || path.back() != '/') path += '/';
    path += value;
    if (loadZoneFile(path, fs, &zone)) return zone;
  }
  return absl::UTCTimeZone();
}

}  // namespace kvd::timefmt
