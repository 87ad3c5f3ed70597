#include "kvd/timefmt/local_zone.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kvd/testing/files.h"
#include "kvd/testing/mem_file_system.h"
#include "kvd/testing/zone_file.h"

namespace kvd::timefmt {
namespace {

namespace fs = std::filesystem;

using kvd::testing::ReadFileBytes;
using kvd::testing::TempDir;
using kvd::testing::ZoneFile;
using kvd::testing::ZoneFileBlock;
using kvd::testing::ZoneFileHeader;
using kvd::testing::ZoneSpec;

// Offsets in January and July 2023: enough to tell the zones used here apart.
using Offsets = std::pair<int, int>;
Offsets offsetsOf(const absl::TimeZone& zone) {
  return {zone.At(absl::FromUnixSeconds(1673740800)).offset, zone.At(absl::FromUnixSeconds(1689379200)).offset};
}
const Offsets utcOffsets{0, 0};
const Offsets berlinOffsets{3600, 7200};
const Offsets kolkataOffsets{19800, 19800};
const Offsets newYorkOffsets{-18000, -14400};

// Writes `bytes` at `path`, making the directories above it.
void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  const Error err = kvd::testing::WriteFile(path, bytes);
  ASSERT_TRUE(err.Ok()) << err.Message();
}

std::string systemZoneData(const std::string& name) {
  std::string data = ReadFileBytes("/usr/share/zoneinfo/" + name);
  EXPECT_FALSE(data.empty()) << "missing zone data: " << name;
  return data;
}

// The TZ rules, against four zone directories (two given without a trailing
// slash) and a system zone file, all in a temporary directory. Each test has a fresh
// one: absl keeps every zone it has loaded, keyed by path.
TEST(ZoneForTZTest, ChoosesZoneByTZ) {
  const TempDir tmp;
  const fs::path root = tmp.Path();
  const std::string berlin = systemZoneData("Europe/Berlin");
  const std::string kolkata = systemZoneData("Asia/Kolkata");
  const std::string newYork = systemZoneData("America/New_York");
  writeFile(root / "localtime", berlin);
  writeFile(root / "abs/Kolkata", kolkata);
  writeFile(root / "notzif", "not zone data\n");
  fs::create_directories(root / "dir");
  writeFile(root / "d1/UTC", berlin);
  writeFile(root / "d1/Broken/Zone", "TZif but nothing else");
  writeFile(root / "d2/Broken/Zone", berlin);
  writeFile(root / "d2/Both", newYork);
  writeFile(root / "d3/Both", kolkata);
  writeFile(root / "d3/Third", kolkata);
  writeFile(root / "d4/Fourth/Deep", newYork);

  const ZoneFiles files{
      (root / "localtime").string(),
      {(root / "d1/").string(), (root / "d2").string(), (root / "d3/").string(), (root / "d4").string()}};
  const std::string abs = (root / "abs/Kolkata").string();
  const struct {
    const char* what;
    std::optional<std::string> tz;
    Offsets want;
  } cases[] = {
      {"unset: the system zone", std::nullopt, berlinOffsets},
      {"empty: UTC", "", utcOffsets},
      {"a colon alone: UTC", ":", utcOffsets},
      {"a colon before UTC", ":UTC", utcOffsets},
      {"UTC is never looked up, though d1 holds a file of that name", "UTC", utcOffsets},
      {"an absolute path", abs, kolkataOffsets},
      {"a colon before an absolute path", ":" + abs, kolkataOffsets},
      {"the first file that loads wins", "Broken/Zone", berlinOffsets},
      {"directories in order", "Both", newYorkOffsets},
      {"a name in the third directory", "Third", kolkataOffsets},
      {"a colon before a name", ":Third", kolkataOffsets},
      {"a name with a directory in it", "Fourth/Deep", newYorkOffsets},
      {"a name in no directory: UTC", "Missing", utcOffsets},
      {"a file that is no zone data: UTC", (root / "notzif").string(), utcOffsets},
      {"a directory: UTC", (root / "dir").string(), utcOffsets},
      {"a missing file: UTC", (root / "missing").string(), utcOffsets},
      {"a rule: UTC", "FOO+3", utcOffsets},
      {"a rule with daylight saving time: UTC", "CET-1CEST,M3.5.0,M10.5.0/3", utcOffsets},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(offsetsOf(ZoneForTZ(c.tz, OSFileSystem(), files)), c.want) << c.what;
  }

  EXPECT_EQ(offsetsOf(ZoneForTZ(std::nullopt, OSFileSystem(), ZoneFiles{(root / "missing").string(), {}})), utcOffsets);
}

// Zone data is looked at through the file system it is given, whatever the system's own
// file system holds: what is not there, or not readable there, gives UTC.
TEST(ZoneForTZTest, ReadsZoneDataThroughTheGivenFileSystem) {
  const std::string berlin = systemZoneData("Europe/Berlin");
  const std::string path = "/usr/share/zoneinfo/Europe/Berlin";
  const struct {
    const char* what;
    std::string bytes;  // "-" for a directory, "" for nothing at all
    testing::MemFileOptions options;
    Offsets want;
  } cases[] = {
      {"the zone file", berlin, {}, berlinOffsets},
      {"in pieces", berlin, {.maxRead = 100}, berlinOffsets},
      {"nothing", "", {}, utcOffsets},
      {"a directory", "-", {}, utcOffsets},
      {"a read that fails", berlin, {.failReadAt = 1000, .readErrno = EIO}, utcOffsets},
      {"a stat that fails", berlin, {.statErrno = EACCES}, utcOffsets},
      {"a zone file that is cut short", berlin.substr(0, berlin.size() / 2), {}, utcOffsets},
  };
  for (const auto& c : cases) {
    testing::MemFileSystem mem;
    if (c.bytes == "-") {
      mem.AddDirectory(path);
    } else if (!c.bytes.empty()) {
      mem.AddFile(path, c.bytes, c.options);
    }
    EXPECT_EQ(offsetsOf(ZoneForTZ("Europe/Berlin", mem)), c.want) << c.what;
    EXPECT_EQ(mem.OpenFiles(), 0) << c.what;
  }
  // Unset TZ asks for the system zone, which an empty file system does not have.
  testing::MemFileSystem empty;
  EXPECT_EQ(offsetsOf(ZoneForTZ(std::nullopt, empty)), utcOffsets);
  EXPECT_EQ(empty.Stats(), 1);
  EXPECT_EQ(empty.Opens(), 0);
}

// Zone files unusual enough to trip a loader but still correct.
TEST(ZoneForTZTest, LoadsUnusualZoneData) {
  const TempDir tmp;
  const struct {
    const char* name;
    ZoneSpec zone;
    Offsets want;
  } cases[] = {
      {"32-bit data only", {'\0', {}, {{10800, false}}, ""}, {10800, 10800}},
      {"first transition at -2^59",
       {'2', {{-(int64_t{1} << 59), 0}, {0, 1}}, {{3600, false}, {7200, false}}, ""},
       {7200, 7200}},
  };
  for (const auto& c : cases) {
    const fs::path path = fs::path(tmp.Path()) / c.name;
    writeFile(path, ZoneFile(c.zone));
    EXPECT_EQ(offsetsOf(ZoneForTZ(path.string(), OSFileSystem())), c.want) << c.name;
  }
}

// Forged zone files that make the loader abort, spin, block or overflow give
// UTC instead. Each runs in a child process, so a regression fails the test
// rather than the whole run; the alarm turns a hang into a failure.
TEST(ZoneForTZTest, HostileZoneFilesGiveUTC) {
  const TempDir tmp;
  const fs::path root = tmp.Path();

  std::string hugeCounts = ZoneFileHeader('\0', 0x7fffffff, 1, 4);
  hugeCounts.append(64, '\0');
  writeFile(root / "huge-counts", hugeCounts);

  writeFile(root / "huge-counts-64", ZoneFileBlock(ZoneSpec{'2', {}, {{0, false}}, ""}, 4) +
                                         ZoneFileHeader('2', 0x7fffffff, 1, 4) + std::string(64, '\0'));

  ZoneSpec allDaylight{'2', {{0, 0}}, {}, ""};
  allDaylight.types.assign(256, {3600, true});
  writeFile(root / "256-daylight-types", ZoneFile(allDaylight));

  writeFile(
      root / "transition-near-int64-max",
      ZoneFile(ZoneSpec{
          '2', {{std::numeric_limits<int64_t>::max() - 1000, 0}}, {{3600, false}}, "CET-1CEST,M3.5.0,M10.5.0/3"}));

  // Counts that match the size of a 4 GB file, sparse here.
  constexpr uint32_t transitions = 800'000'000;
  writeFile(root / "huge-file", ZoneFileHeader('\0', transitions, 1, 4));
  fs::resize_file(root / "huge-file", 44 + uint64_t{transitions} * 5 + 6 + 4);

  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);

  for (const char* name :
       {"huge-counts", "huge-counts-64", "256-daylight-types", "transition-near-int64-max", "huge-file", "fifo"}) {
    const std::string path = (root / name).string();
    EXPECT_EXIT(
        {
          ::alarm(20);
          std::exit(offsetsOf(ZoneForTZ(path, OSFileSystem())) == utcOffsets ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << name;
  }
}

}  // namespace
}  // namespace kvd::timefmt
