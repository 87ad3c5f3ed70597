// Whatever it is given, kvd-dump ends cleanly, in bounded memory, and leaves every file
// it reads as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvd/format/record_io.h"
#include "kvd/testing/bytes.h"
#include "kvd/testing/files.h"
#include "kvd/testing/listing.h"
#include "kvd/testing/queue_file.h"
#include "kvd/testing/zone_file.h"
#include "tests/support/run_command.h"
#include "tests/support/spawn_util.h"

namespace kvd {
namespace {

using kvd::testing::ChildOutcome;
using kvd::testing::ExampleHeaderBlock;
using kvd::testing::Hex;
using kvd::testing::Listing;
using kvd::testing::Outcome;
using kvd::testing::PositionFile;
using kvd::testing::ReadFileBytes;
using kvd::testing::Record;
using kvd::testing::RunKvdDump;
using kvd::testing::RunKvdDumpBinary;
using kvd::testing::TempDir;

constexpr auto headerBlockSize = static_cast<size_t>(testing::exampleHeaderBlockSize);

// One record of every kind the listing treats differently: plain text, an empty payload,
// JSON that is re-indented, bytes that are neither, and text that only looks like JSON.
struct Entry {
  std::string payload;
  std::string shown;
};
const std::vector<Entry>& entries() {
  static const std::vector<Entry> entries = {
      {"first", "first"},
      {"", ""},
      {R"({"b":[1,2],"a":"x"})", "{\n  \"a\": \"x\",\n  \"b\": [\n    1,\n    2\n  ]\n}"},
      {std::string("\0\n~\xff", 4), std::string("\0\n~\xff", 4)},
      {"[1,]", "[1,]"},
      {"z", "z"},
  };
  return entries;
}

std::vector<std::string> payloads() {
  std::vector<std::string> payloads;
  for (const Entry& e : entries()) payloads.push_back(e.payload);
  return payloads;
}

std::string queueFile() { return testing::QueueFile(payloads()); }

// Where each record ends in QueueFile().
std::vector<size_t> recordEnds() {
  std::vector<size_t> ends;
  for (size_t n = 1; n <= entries().size(); ++n)
    ends.push_back(static_cast<size_t>(testing::RecordOffset(payloads(), n)));
  return ends;
}

// The listing of the first n records with -header=false.
Listing firstRecords(size_t n) {
  Listing listing;
  for (size_t i = 0; i < n; ++i) listing.Add(entries()[i].payload, entries()[i].shown);
  return listing;
}

bool isOneLine(const std::string& text) { return text.ends_with("\n") && text.find('\n') == text.size() - 1; }

// Read buffers of one byte and of sizes that cut records anywhere, as well as the
// default, give the same listing.
const dump::IOSizes ioSizes[] = {dump::IOSizes(), {1, 0}, {5, 3}, {0, 0}};

TEST(RobustnessTest, EveryPrefixListsItsCompleteRecords) {
  TempDir dir;
  testing::TestEnv env = testing::DiskEnv();
  const std::string whole = queueFile();
  const std::vector<size_t> ends = recordEnds();
  for (size_t length = 0; length <= whole.size(); ++length) {
    const std::string path = dir.Write("s.d.m.1.log", whole.substr(0, length));
    size_t complete = 0;
    while (complete < ends.size() && ends[complete] <= length) ++complete;
    for (const dump::IOSizes& sizes : ioSizes) {
      const Outcome o = RunKvdDump({"-file", path, "-header=false"}, env, sizes);
      const std::string where =
          "prefix of " + std::to_string(length) + " bytes, read buffer " + std::to_string(sizes.readBuffer);
      if (length < headerBlockSize) {
        EXPECT_EQ(o.status, 1) << where;
        EXPECT_EQ(o.out, "") << where;
        EXPECT_TRUE(o.err.starts_with("failed to open file: failed to read header") && isOneLine(o.err))
            << where << ": " << o.err;
        continue;
      }
      EXPECT_EQ(o.status, 0) << where;
      EXPECT_EQ(o.err, "") << where;
      EXPECT_EQ(o.out, firstRecords(complete).Text()) << where;
    }
  }
}

TEST(RobustnessTest, AnySingleByteChangeEndsTheListingCleanly) {
  // Every record takes at least six bytes, so no change can make a listing loop; should
  // one ever, the alarm ends the test binary instead of leaving it hanging.
  ::alarm(300);
  TempDir dir;
  testing::TestEnv env = testing::DiskEnv();
  const std::string original = queueFile();
  const std::vector<size_t> ends = recordEnds();
  for (size_t at = 0; at < original.size(); ++at) {
    const auto was = static_cast<unsigned char>(original[at]);
    for (const unsigned value : {0x00u, 0x7Eu, 0xFFu, was ^ 0x20u}) {
      if (value == was) continue;
      std::string changed = original;
      changed[at] = static_cast<char>(value);
      const std::string path = dir.Write("s.d.m.1.log", changed);
      const Outcome o = RunKvdDump({"-file", path, "-header=false"}, env);
      const std::string where = "byte " + std::to_string(at) + " set to " + std::to_string(value);

      if (o.status == 1) {
        EXPECT_LT(at, headerBlockSize) << where << ": only the header block can make the open fail";
        EXPECT_EQ(o.out, "") << where;
        EXPECT_TRUE(o.err.starts_with("failed to open file: ") && isOneLine(o.err)) << where << ": " << o.err;
        continue;
      }
      ASSERT_EQ(o.status, 0) << where;
      const size_t lastLine = o.out.rfind('\n', o.out.size() - 2);
      EXPECT_TRUE(o.out.substr(lastLine + 1).starts_with("Total messages: ")) << where << ": " << o.out;
      EXPECT_TRUE(o.err.empty() || (o.err.starts_with("read error at offset ") && isOneLine(o.err)))
          << where << ": " << o.err;
      if (at >= headerBlockSize) {
        size_t intact = 0;
        while (intact < ends.size() && ends[intact] <= at) ++intact;
        EXPECT_TRUE(o.out.starts_with(firstRecords(intact).Lines())) << where << ": " << o.out;
      }
    }
  }
  ::alarm(0);
}

// What a file looks like from outside: its bytes and its modification time.
struct FileState {
  std::string bytes;
  int64_t mtimeSec = 0;
  int64_t mtimeNsec = 0;
  bool operator==(const FileState&) const = default;
};

FileState stateOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {ReadFileBytes(path), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

TEST(RobustnessTest, RunsLeaveEveryFileAsItWas) {
  TempDir dir;
  testing::TestEnv env = testing::DiskEnv();
  const std::string queue = dir.Write("s.d.m.1.log", queueFile());
  const std::string badHeader = dir.Write("b.d.m.1.log", Hex("00 00 00 02 08"));
  const std::string oversized = dir.Write("o.d.m.1.log", ExampleHeaderBlock() + Hex("7E FF FF FF FF 7E"));
  const std::string pos = dir.Write("a.pos", PositionFile(30, 1));
  const std::string shortPos = dir.Write("short.pos", "1234");
  const std::string negativePos = dir.Write("neg.pos", PositionFile(-1, 1));
  const std::string missing = dir.Path() + "/m.d.m.1.log";
  const std::string missingPos = dir.Path() + "/m.pos";

  // Times in the past, so that any write would show as a new one.
  const std::vector<std::string> files = {queue, badHeader, oversized, pos, shortPos, negativePos};
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  for (const std::string& f : files) ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), old, 0), 0);
  std::vector<FileState> before;
  for (const std::string& f : files) before.push_back(stateOf(f));
  const std::set<std::string> names = namesIn(dir.Path());

  const struct {
    const char* what;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"a whole listing", {"-file", queue}, 0},
      {"from a position, limited", {"-file", queue, "-pos", pos, "-limit", "1"}, 0},
      {"a position file cut short", {"-file", queue, "-pos", shortPos}, 0},
      {"a missing position file", {"-file", queue, "-pos", missingPos}, 0},
      {"a negative position", {"-file", queue, "-pos", negativePos}, 1},
      {"a bad header, with a position file", {"-file", badHeader, "-pos", pos}, 1},
      {"a record above the size limit", {"-file", oversized}, 0},
      {"missing queue and position files", {"-file", missing, "-pos", missingPos}, 1},
      {"an option error", {"-file", queue, "-limit", "x"}, 2},
  };
  for (const auto& c : cases) {
    const Outcome o = RunKvdDump(c.args, env);
    EXPECT_EQ(o.status, c.status) << c.what << "\n" << o.err;

    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(stateOf(files[i]), before[i]) << c.what << ": " << files[i];
    EXPECT_EQ(namesIn(dir.Path()), names) << c.what;
  }
}

// Sizes chosen to make a reader reserve gigabytes: each gives a clear message or the
// usual listing, in the real binary, which must stay far below what they claim.
TEST(RobustnessTest, HostileSizesCostBoundedMemory) {
  TempDir dir;
  const std::string hugeRecord =
      dir.Write("s.d.m.1.log", ExampleHeaderBlock() + Record("one") + Hex("7E FF FF FF FF 7E") + "tail");
  const std::string largestRecordCut =
      dir.Write("l.d.m.1.log", ExampleHeaderBlock() + Record(std::string(maxMessageSize, 'a')).substr(0, 9));
  const std::string hugeHeader = dir.Write("h.d.m.1.log", Hex("7F FF FF FF") + std::string(64, '\x08'));
  // Zone data whose header claims 2^31-1 transitions over a few bytes.
  const std::string zone = dir.Write("zone", testing::ZoneFileHeader('\0', 0x7FFFFFFF, 1, 4) + std::string(64, '\0'));
  const std::string farPos = dir.Write("far.pos", PositionFile(std::numeric_limits<int64_t>::max(), 7));
  // Nested 9999 deep three times over: 60 kB whose indented form runs to 600 MB, and a
  // 10 MiB record could hold a hundred and fifty times as much.
  std::string deep = "[";
  for (int i = 0; i < 3; ++i) deep += (i > 0 ? "," : "") + std::string(9998, '[') + std::string(9998, ']');
  deep += "]";
  const std::string deepRecord = dir.Write("d.d.m.1.log", testing::QueueFile({deep}));

  const auto run = [&dir](const std::string& what, const std::vector<std::string>& args, const std::string& tz) {
    const ChildOutcome o = RunKvdDumpBinary(args, {"TZ=" + tz}, dir.Path());
    // The largest record a file may hold is 10 MiB; nothing else is in proportion to
    // what a file claims.
    if (!kvd::testing::UnderChecker()) {
      EXPECT_LT(o.maxRssKb, 128 * 1024) << what;
    }
    return o;
  };

  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string tz;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"a record size of 2^32-1",
       {"-file", hugeRecord, "-header=false"},
       "",
       0,
       Listing().Add("one").Text(),
       "read error at offset 32: size 4294967295 exceeds the limit 10485760: invalid message size\n"},
      {"the largest record, cut short", {"-file", largestRecordCut, "-header=false"}, "", 0, Listing().Text(), ""},
      {"a header size of 2^31-1",
       {"-file", hugeHeader},
       "",
       1,
       "",
       "failed to open file: invalid header size 2147483647\n"},
      {"zone data that claims 2^31-1 transitions",
       {"-file", hugeRecord, "-limit", "1"},
       zone,
       0,
       Listing().ExampleHeaderLines(hugeRecord).Add("one").Text(),
       ""},
  };
  for (const auto& c : cases) {
    const ChildOutcome o = run(c.what, c.args, c.tz);
    EXPECT_EQ(o.status, c.status) << c.what;
    EXPECT_EQ(o.out, c.out) << c.what;
    EXPECT_EQ(o.err, c.err) << c.what;
  }

  // Whether a file system lets a file be positioned at 2^63-1 is its own affair; either
  // way the run ends as the position step has it end. (What standard error says after
  // such a move is for PositionsNearTheLargestOffsetFindTheEnd.)
  const ChildOutcome far = run("a position of 2^63-1", {"-file", hugeRecord, "-header=false", "-pos", farPos}, "");
  const bool moved =
      far.status == 0 && far.out == Listing().Position(farPos, std::numeric_limits<int64_t>::max(), 7).Text();
  const bool refused =
      far.status == 1 && far.out.empty() &&
      far.err == "failed to seek to offset 9223372036854775807: seek " + hugeRecord + ": invalid argument\n";
  EXPECT_TRUE(moved || refused) << far.status << "\n" << far.out << far.err;

  // The deep document prints in full (its text is compared in PrettyJSONTest), as it is
  // written: the memory it takes is a small part of its 600 MB of text, even with the
  // sanitizers' own.
  const ChildOutcome nested = RunKvdDumpBinary({"-file", deepRecord, "-header=false"}, {}, dir.Path(), "/dev/null");
  EXPECT_EQ(nested.status, 0);
  EXPECT_EQ(nested.err, "");
  if (!kvd::testing::UnderChecker()) {
    EXPECT_LT(nested.maxRssKb, 64 * 1024);
  }
}

// Past the end of the data a read finds its end, however far past: at any position up to
// the largest one, where the file system allows the move there, as a tmpfs does.
TEST(RobustnessTest, PositionsNearTheLargestOffsetFindTheEnd) {
  const TempDir dir(TempDir::Where::Tmpfs);
  if (dir.Path().empty()) GTEST_SKIP() << "no tmpfs at /dev/shm";
  testing::TestEnv env = testing::DiskEnv();
  const std::string queue = dir.Write("s.d.m.1.log", testing::QueueFile({"one"}));
  constexpr int64_t int64Max = std::numeric_limits<int64_t>::max();
  for (const int64_t offset : {int64Max, int64Max - 5, int64Max - 100000}) {
    const std::string pos = dir.Write("a.pos", PositionFile(offset, 7));
    const Outcome o = RunKvdDump({"-file", queue, "-header=false", "-pos", pos}, env);
    EXPECT_EQ(o.status, 0) << "offset " << offset;
    EXPECT_EQ(o.out, Listing().Position(pos, offset, 7).Text()) << "offset " << offset;
    EXPECT_EQ(o.err, "") << "offset " << offset;
  }
}

}  // namespace
}  // namespace kvd
