/*
 * Checks ScanRecords, OffsetLocator and CheckQueueFile against queue files built byte by byte,
 * mostly in memory, so that offsets, counts and messages can be stated exactly. Scans go through
 * scanFile or call ScanRecords directly, and the outcome is compared as the text of DescribeScan
 * or field by field. Many tests repeat a scan with several readBuffer or maxRead values and demand
 * one answer, because neither may change what is found. The first run's count is also held against
 * kvd-dump's total. A record takes a 6-byte prefix plus its payload, and the offsets expected
 * below add up from that.
 */
#include "kvd/analysis/scan.h"
#include "kvd/analysis/queue_check.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "kvd/base/str_cat.h"
#include "kvd/format/framing.h"
#include "kvd/testing/files.h"
#include "kvd/testing/mem_file_system.h"
#include "kvd/testing/queue_file.h"
#include "kvd/testing/test_env.h"
#include "tests/support/run_command.h"
#include "tests/support/scan_cases.h"

namespace kvd {
namespace {

using kvd::testing::ExampleHeaderBlock;
using kvd::testing::MemFileOptions;
using kvd::testing::MemFileSystem;
using kvd::testing::PositionFile;
using kvd::testing::QueueFile;
using kvd::testing::Record;
using namespace std::string_literals;

// Expected messages below spell this path out, for example "read /q/s.d.m.1.log: input/output
// error", so the two must change together.
const std::string queuePath = "/q/s.d.m.1.log";
const std::string& header = ExampleHeaderBlock();  // 23 bytes: records start at 23

// Scans `bytes` as one in-memory file, starting right after the header block. A negative `end`
// stands for the size of `bytes`; a test gives its own to claim an end the file does not reach.
// The file and its file system are gone on return, so a caller has only what the result itself
// holds.
ScanResult scanFile(const std::string& bytes, const ScanOptions& options = {}, MemFileOptions fileOptions = {},
                    int64_t end = -1) {
  MemFileSystem fs;
  fs.AddFile(queuePath, bytes, fileOptions);
  std::unique_ptr<File> file = fs.Open(queuePath).Value();
  return ScanRecords(*file, testing::exampleHeaderBlockSize, end < 0 ? static_cast<int64_t>(bytes.size()) : end,
                     options);
}

// What kvd-dump lists of the same bytes: the number on its total line.
int64_t dumpCount(const std::string& bytes, MemFileOptions fileOptions = {}) {
  testing::TestEnv env;
  env.Mem().AddFile(queuePath, bytes, fileOptions);
  const testing::Outcome run = testing::RunKvdDump({"-file", queuePath, "-header=false"}, env);
  // The last match counts, so the same words earlier in the output do no harm. The digits start 16
  // characters on, which is the length of the label.
  const size_t total = run.out.rfind("Total messages: ");
  // No record count equals -1, so a failed run or a missing total fails the caller's comparison
  // instead of passing for an empty listing.
  if (run.status != 0 || total == std::string::npos) return -1;
  return std::stoll(run.out.substr(total + 16));
}

// Every case must come out the same whatever the window's size, however the file hands
// out its bytes, and whether or not payloads are delivered: those only change which of the
// window's paths the bytes take. The first run must be what kvd-dump lists.
void checkCases(const std::vector<testing::ScanCase>& cases) {
  for (const testing::ScanCase& c : cases) {
    // Four window sizes, three read limits, and delivering or not make 24 scans of each case, all
    // held to the same c.want.
    for (const size_t buffer : {size_t{0}, size_t{64}, size_t{100}, size_t{1} << 20}) {
      for (const size_t maxRead : {size_t{0}, size_t{1}, size_t{7}}) {
        for (const bool deliver : {false, true}) {
          SCOPED_TRACE(StrCat(c.what, ", buffer ", buffer, ", reads of ", maxRead, deliver ? ", delivering" : ""));
          ScanOptions options;
          options.readBuffer = buffer;
          int64_t delivered = 0;
          int64_t deliveredFirst = 0;
          if (deliver) {
            options.onRecord = [&](const ScannedRecord& record) {
              // Numbers must come as 1, 2, 3 without a gap and go on across a break. firstRun adds
              // 1 for a record before the first break and 0 for one recovered after it, so the two
              // tallies can be checked apart.
              EXPECT_EQ(record.number, ++delivered);
              deliveredFirst += record.firstRun;
            };
          }
          MemFileOptions fileOptions = c.fileOptions;
          // Replaces a read limit the case may have set; its other file options stay in force.
          fileOptions.maxRead = maxRead;
          const ScanResult r = scanFile(c.bytes, options, fileOptions);
          EXPECT_EQ(testing::DescribeScan(r), c.want);
          if (deliver) {
            EXPECT_EQ(delivered, r.records + r.recoveredRecords);
            EXPECT_EQ(deliveredFirst, r.records);
          }
        }
      }
    }
    // Only the first run is compared: records recovered after a break have no place in kvd-dump's
    // total.
    EXPECT_EQ(scanFile(c.bytes, {}, c.fileOptions).records, dumpCount(c.bytes, c.fileOptions)) << c.what;
  }
}

TEST(ScanRecordsTest, EndsAndBreaks) { checkCases(testing::EndsAndBreaksCases()); }

TEST(ScanRecordsTest, ReadErrors) {
  checkCases(testing::ReadErrorCases());

  // Records at 23 ("first"), 34 ("second") and 46 ("third"); the end is 57.
  const std::string three = header + Record("first") + Record("second") + Record("third");
  const auto failAt = [](int64_t offset) { return MemFileOptions{.failReadAt = offset, .readErrno = EIO}; };
  const std::string eio = "read /q/s.d.m.1.log: input/output error";
  ScanOptions options;
  int64_t delivered = 0;
  options.onRecord = [&](const ScannedRecord&) { ++delivered; };
  // Offset 40 is the first payload byte of "second": its prefix at 34 to 39 can still be read, but
  // its payload cannot. Only "first" is complete before that.
  const ScanResult r = scanFile(three, options, failAt(40));
  EXPECT_EQ(r.readError.Message(), eio);
  EXPECT_EQ(r.readError.SystemCode(), EIO);
  EXPECT_EQ(delivered, 1) << "a record whose payload fails to read is not delivered";
}

// A File that counts its reads and the bytes they hand out.
class CountingFile final : public File {
 public:
  // Takes over the wrapped file. Every call is passed on, but only Read is counted, so seeks and
  // DataFrom queries cost nothing against the bounds the tests set.
  explicit CountingFile(std::unique_ptr<File> file) : file_(std::move(file)) {}
  ReadOutcome Read(std::span<uint8_t> buf) override {
    ReadOutcome r = file_->Read(buf);
    // Failed and empty reads count too, so a scan that kept asking without getting bytes would
    // show up in Reads().
    ++reads_;
    bytesRead_ += static_cast<int64_t>(r.n);
    return r;
  }
  Result<int64_t> Seek(int64_t offset, Whence whence) override { return file_->Seek(offset, whence); }
  Result<int64_t> Size() override { return file_->Size(); }
  const std::string& Name() const override { return file_->Name(); }
  Error Close() override { return file_->Close(); }
  Result<FileInfo> Info() override { return file_->Info(); }
  Result<int64_t> DataFrom(int64_t offset) override { return file_->DataFrom(offset); }
  int64_t Reads() const { return reads_; }
  int64_t BytesRead() const { return bytesRead_; }

 private:
  std::unique_ptr<File> file_;
  int64_t reads_ = 0;
  int64_t bytesRead_ = 0;
};

// The search for intact records at its worst: after damage, a plausible prefix every 6
// bytes whose record ends on the second byte of another, never on a prefix, past the bytes
// the read window holds, so that only bytes ahead tell. The search must read each byte a
// few times, in reads of many bytes, whatever the bytes, and still find the first intact
// records exactly where they are. Payloads from `least` to `least + spread`.
void checkHostile(uint32_t least, uint32_t spread) {
  // The X at 23 is the damage. Prefixes then sit at 24, 30, 36 and so on, and the arithmetic below
  // relies on that spacing of 6.
  std::string bytes = header + "X";
  for (uint32_t i = 0; bytes.size() < (size_t{4} << 20); ++i) {
    // Rounding down to a multiple of 6 and adding 1 makes each record end one byte past the start
    // of some prefix. With least 200000 and i 0 the payload is 199999, so the record at 24 ends at
    // 24 + 6 + 199999 = 200029, while a prefix starts at 200028. The product may wrap around,
    // which is defined for unsigned values and only varies the lengths.
    const uint32_t payload = (least + i * 7919 % spread) / 6 * 6 + 1;
    bytes.append(6, '\0');
    // The pointer is taken after the append, since growing the string can move its storage.
    EncodeRecordPrefix(reinterpret_cast<uint8_t*>(bytes.data() + bytes.size() - 6), payload);
  }
  // One prefix among them whose record ends on the first of two intact records.
  const auto resync = static_cast<int64_t>(bytes.size()) - 6 * 1000;
  // Must be worked out before the two records are appended. From resync to the present end are
  // 6000 bytes, so with a 6-byte prefix the payload is 5994 and the record ends exactly where "a"
  // will start.
  const int64_t tail = static_cast<int64_t>(bytes.size()) - resync - FqueuePrefixSize;
  EncodeRecordPrefix(reinterpret_cast<uint8_t*>(bytes.data() + resync), static_cast<uint32_t>(tail));
  bytes += Record("a") + Record("b");
  const auto size = static_cast<int64_t>(bytes.size());
  for (const bool deliver : {false, true}) {
    SCOPED_TRACE(deliver ? "delivering" : "counting");
    MemFileSystem fs;
    fs.AddFile(queuePath, bytes);
    CountingFile file(fs.Open(queuePath).Value());
    ScanOptions options;
    int64_t delivered = 0;
    if (deliver) options.onRecord = [&](const ScannedRecord&) { ++delivered; };
    const ScanResult r = ScanRecords(file, testing::exampleHeaderBlockSize, size, options);
    // The three recovered records are the one at resync, "a" and "b", hence payload bytes of tail
    // + 2. Everything from the X at 23 up to resync is skipped.
    EXPECT_EQ(testing::DescribeScan(r),
              StrCat("records 0, 0 bytes, to 23, damaged, recovered 3 (", tail + 2, ")\n23 #1 damaged: start marker ",
                     "0x7e / 0x58 -> ", resync, " skipping ", resync - 23, ", then 3 (", tail + 2, ")"));
    EXPECT_EQ(delivered, deliver ? 3 : 0);
    // The two bounds work together: the first limits how often a byte is read again, the second
    // keeps the reads large, at about a quarter of the window or more on average. Trying each
    // plausible prefix with a read of its own would break the second.
    EXPECT_LE(file.BytesRead(), 3 * size);
    EXPECT_LE(file.Reads(), 4 * size / static_cast<int64_t>(options.readBuffer) + 10);
  }
}

TEST(ScanRecordsTest, HostileBytesAfterDamageAreReadAFewTimes) {
  // Records far past the window, and records that end just inside its reach.
  for (const auto& [least, spread] : {std::pair<uint32_t, uint32_t>{200000, 3000000}, {100000, 30000}}) {
    SCOPED_TRACE(StrCat("payloads from ", least));
    checkHostile(least, spread);
  }
}

// Zeros in a hole are never read: a tail of a GiB of them is judged in a few reads, and so
// is a search for intact records through them.
TEST(ScanRecordsTest, HolesAreNotRead) {
  constexpr int64_t hole = int64_t{1} << 30;
  // The hole follows the stored bytes and counts towards the end. The zero tail is therefore 100 +
  // 1073741824 = 1073741924 bytes. In the second case the X at 30 is the damage, and the "~" after
  // it begins a prefix for a payload of one byte, whose closing marker would have to be the hole's
  // first zero. The search must reject it across that edge and then find nothing more, skipping 6
  // + 1073741824 bytes.
  const struct {
    const char* what;
    std::string bytes;
    const char* want;
  } cases[] = {
      {"a zero tail", header + Record("a") + std::string(100, '\0'),
       "records 1, 1 bytes, to 30, zero_tail\n"
       "30 #2 zero_tail: start marker 0x7e / 1073741924 zero bytes to the end skipping 1073741924"},
      {"damage before a hole", header + Record("a") + "X~\0\0\0\x01"s,
       "records 1, 1 bytes, to 30, damaged\n"
       "30 #2 damaged: start marker 0x7e / 0x58 skipping 1073741830"},
  };
  for (const auto& c : cases) {
    for (const size_t buffer : {size_t{0}, size_t{1} << 20}) {
      SCOPED_TRACE(StrCat(c.what, ", buffer ", buffer));
      MemFileSystem fs;
      fs.AddFile(queuePath, c.bytes, {.holeBytes = hole});
      std::unique_ptr<File> file = fs.Open(queuePath).Value();
      ScanOptions options;
      options.readBuffer = buffer;
      const ScanResult r =
          ScanRecords(*file, testing::exampleHeaderBlockSize, static_cast<int64_t>(c.bytes.size()) + hole, options);
      EXPECT_EQ(testing::DescribeScan(r), c.want);
      // The limit is 4 MiB against a hole of 1 GiB, so reading even a small part of the zeros
      // fails here.
      EXPECT_LE(fs.BytesRead(), 4 << 20);
    }
  }

  // A file system's own holes, where it can tell them.
  testing::TempDir dir;
  const std::string path = dir.Write("s.d.m.1.log", header + Record("a"));
  constexpr int64_t size = int64_t{1} << 32;
  // Growing the file this way writes no data, so a file system with sparse files keeps the added
  // range as a hole.
  std::filesystem::resize_file(path, size);
  auto file = std::make_unique<CountingFile>(OSFileSystem().Open(path).Value());
  // No data lies past the first record, so a file system that reports holes answers with the
  // file's end. Where it does not, the scan would have to read the 4 GiB, so the rest is skipped.
  const Result<int64_t> data = file->DataFrom(size / 2);
  if (!data.Ok() || data.Value() != size) GTEST_SKIP() << "the temporary directory's file system tells no holes";
  const ScanResult r = ScanRecords(*file, testing::exampleHeaderBlockSize, size, {});
  EXPECT_EQ(r.endKind, RunEnd::ZeroTail);
  EXPECT_LE(file->BytesRead(), 4 << 20);
}

// A record that runs past the end is a torn tail, whatever its would-be payload holds: the
// records it frames are told in the break, for a look by hand, and never counted or
// delivered, so that a salvage copies only the records before it.
TEST(ScanRecordsTest, RecordsFramedInATornTailAreToldNotTaken) {
  // The prefix at 30 promises 256 payload bytes from 36 on, but only 16 + 15 = 31 follow: two
  // whole records that happen to frame exactly up to the end.
  const std::string bytes = header + Record("a") + "~\0\0\x01\0~"s + Record("credit 100") + Record("debit 100");
  for (const size_t buffer : {size_t{0}, size_t{1} << 20}) {
    ScanOptions options;
    options.readBuffer = buffer;
    std::vector<std::string> delivered;
    options.onRecord = [&](const ScannedRecord& r) { delivered.emplace_back(r.payload.begin(), r.payload.end()); };
    const ScanResult r = scanFile(bytes, options);
    ASSERT_EQ(r.breaks.size(), 1u);
    const Break& b = r.breaks[0];
    EXPECT_EQ(b.kind, RunEnd::TornTail);
    EXPECT_EQ(b.framedOffset, std::optional<int64_t>(36));
    EXPECT_EQ(b.framedRecords, 2);
    EXPECT_EQ(b.found, "31 bytes before the end, framing 2 records from offset 36 to the end");
    // The framed pair must leave no trace outside the break: nothing recovered, and only "a"
    // delivered.
    EXPECT_EQ(r.recoveredRecords, 0);
    EXPECT_EQ(delivered, std::vector<std::string>{"a"});
  }
}

// One unreadable block at a tenth of a file of 1,000 records loses the records it touches
// and no other: the scan goes on after it and counts and delivers the rest.
TEST(ScanRecordsTest, AnUnreadableBlockLosesOnlyTheRecordsInIt) {
  std::vector<std::string> payloads;
  // Records come out at 96 to 115 bytes, and the varying length and letter keep neighbours
  // distinct.
  for (size_t i = 0; i < 1000; ++i) payloads.push_back(std::string(90 + i % 20, static_cast<char>('a' + i % 26)));
  const std::string bytes = QueueFile(payloads);
  constexpr int64_t block = 4096;
  // Rounds a tenth of the file down to a block boundary: 105523 bytes give 10552, and from that
  // 8192.
  const int64_t bad = static_cast<int64_t>(bytes.size()) / 10 / block * block;
  // The records before the block, and those that start after it.
  int64_t before = 0;
  int64_t after = 0;
  for (size_t i = 0; i < payloads.size(); ++i) {
    const int64_t start = testing::RecordOffset(payloads, i);
    // A record lies before the block if the next one starts no later than `bad`; for the last
    // record, that offset is the end of the file. Here 77 records lie before the block and 883
    // start at or after its end at 12288, which leaves 40 lost. A record touching the block with a
    // single byte is among the lost.
    before += testing::RecordOffset(payloads, i + 1) <= bad;
    after += start >= bad + block;
  }
  const int64_t lost = 1000 - before - after;
  // Checks the setup, not the scan: the block must hit some record, and as no record is shorter
  // than 96 bytes, 4096 bytes cannot touch as many as 50.
  ASSERT_GT(lost, 0);
  ASSERT_LT(lost, 50);
  const MemFileOptions unreadable{.unreadable = {{bad, block}}, .blockSize = block};
  for (const size_t buffer : {size_t{0}, size_t{1} << 20}) {
    for (const size_t maxRead : {size_t{0}, size_t{1000}}) {
      SCOPED_TRACE(StrCat("buffer ", buffer, ", reads of ", maxRead));
      ScanOptions options;
      options.readBuffer = buffer;
      int64_t delivered = 0;
      options.onRecord = [&](const ScannedRecord&) { ++delivered; };
      MemFileOptions fileOptions = unreadable;
      fileOptions.maxRead = maxRead;
      const ScanResult r = scanFile(bytes, options, fileOptions);
      EXPECT_EQ(r.records, before);
      EXPECT_EQ(r.recoveredRecords, after);
      EXPECT_EQ(delivered, before + after);
      ASSERT_EQ(r.breaks.size(), 1u);
      const Break& b = r.breaks[0];
      EXPECT_EQ(b.kind, RunEnd::ReadError);
      // The break is placed at the start of the first lost record, number 78 at 8121, while
      // unreadableOffset gives the block itself at 8192. Readable bytes of a record cut by the
      // block are lost with it.
      EXPECT_EQ(b.offset, testing::RecordOffset(payloads, static_cast<size_t>(before)));
      EXPECT_EQ(b.record, before + 1);
      EXPECT_EQ(b.unreadableOffset, bad);
      EXPECT_EQ(b.unreadableBytes, block);
      // Record 1000 - after, counted from 0, is the first to start beyond the block: index 117, at
      // 12341. The partly readable record before it must not be mistaken for a resync point.
      EXPECT_EQ(b.resyncOffset, std::optional(testing::RecordOffset(payloads, static_cast<size_t>(1000 - after))));
      EXPECT_EQ(b.recordsAfter, after);
      EXPECT_EQ(r.readError.Message(), "read /q/s.d.m.1.log: input/output error");
    }
  }
  // A listing stops at the failed read, as it always has.
  EXPECT_EQ(dumpCount(bytes, unreadable), before);
}

TEST(ScanRecordsTest, FileThatShrinksIsAReadError) {
  const std::string two = header + Record("a") + Record("b");
  // The file holds 23 + 7 + 7 = 37 bytes but the given end is 47. The 10 missing bytes must be
  // reported as a read error and not as a clean end, while both records stay counted.
  const ScanResult r = scanFile(two, {}, {}, 47);
  EXPECT_EQ(testing::DescribeScan(r),
            "records 2, 2 bytes, to 37, read_error\n"
            "37 #3 read_error: readable bytes / read /q/s.d.m.1.log: the file ends at offset 37 but held 47 bytes when "
            "the check began: unexpected EOF skipping 10");
  EXPECT_TRUE(r.readError.Is(errUnexpectedEOF));
}

TEST(ScanRecordsTest, BytesAppendedAfterTheEndAreNotRead) {
  testing::TempDir dir;
  const std::string path = dir.Write("s.d.m.1.log", QueueFile({"a", "b"}));
  std::unique_ptr<File> file = OSFileSystem().Open(path).Value();
  // Taken before the writer appends. This value bounds the scan, not the size the file has by the
  // time it is read.
  const int64_t end = file->Size().Value();

  // A writer goes on while the check runs: a record, then one torn and garbage.
  std::FILE* writer = std::fopen(path.c_str(), "ab");
  ASSERT_NE(writer, nullptr);
  // If the scan read on, "c" would be a third record, and the prefix promising 9 bytes with only 5
  // behind it would be a torn tail. Neither may show in the result.
  const std::string more = Record("c") + "~\0\0\0\x09~ab"s + "XYZ";
  ASSERT_EQ(std::fwrite(more.data(), 1, more.size(), writer), more.size());
  // Closing flushes the buffered bytes, so they are in the file before the scans start.
  ASSERT_EQ(std::fclose(writer), 0);

  for (const size_t buffer : {size_t{0}, size_t{1} << 20}) {
    ScanOptions options;
    options.readBuffer = buffer;
    // Both rounds use the same open file with no seek between them, so ScanRecords has to find its
    // own starting position.
    EXPECT_EQ(testing::DescribeScan(ScanRecords(*file, testing::exampleHeaderBlockSize, end, options)),
              "records 2, 2 bytes, to 37, clean");
  }
}

TEST(ScanRecordsTest, DeliversEveryIntactRecord) {
  // Records at 23 (""), 29 (100 bytes), damage at 135, records at 136 (300 bytes), 442.
  const std::string bytes =
      header + Record("") + Record(std::string(100, 'a')) + "X" + Record(std::string(300, 'b')) + Record("c");
  using Seen = std::tuple<int64_t, int64_t, bool, std::string>;
  // Numbers run on over the damage: the record at 136 is number 3, not 1, and only firstRun tells
  // that it was recovered. The empty record is delivered like the others.
  const std::vector<Seen> want = {
      {1, 23, true, ""},
      {2, 29, true, std::string(100, 'a')},
      {3, 136, false, std::string(300, 'b')},
      {4, 442, false, "c"},
  };
  // A window of 200 bytes holds the 106-byte record whole but not the one of 306, so both ways of
  // delivering a payload are taken.
  for (const size_t buffer : {size_t{0}, size_t{200}, size_t{1} << 20}) {
    std::vector<Seen> seen;
    ScanOptions options;
    options.readBuffer = buffer;
    options.onRecord = [&](const ScannedRecord& r) {
      // The payload is copied within the callback, so the comparison later does not depend on how
      // long the scan keeps those bytes.
      seen.emplace_back(r.number, r.offset, r.firstRun, std::string(r.payload.begin(), r.payload.end()));
    };
    scanFile(bytes, options, {.maxRead = 5});
    EXPECT_EQ(seen, want) << "buffer " << buffer;
  }
}

TEST(ScanRecordsTest, ContextAroundABreak) {
  // The break lies at 30; the file ends at 46.
  const std::string bytes = header + Record("a") + "XY" + Record("b") + Record("c");
  // The context is the byte at the break plus up to contextBytes on either side, cut off at the
  // ends of the file. With 4 that is 26 to 34, or 9 bytes; with 100 it is the whole file; with 0
  // just the byte at 30.
  const struct {
    size_t contextBytes;
    int64_t offset;
    std::string context;
  } cases[] = {
      {4, 26, bytes.substr(26, 9)},
      {100, 0, bytes},
      {0, 30, bytes.substr(30, 1)},
  };
  for (const auto& c : cases) {
    for (const size_t buffer : {size_t{0}, size_t{1} << 20}) {
      ScanOptions options;
      options.contextBytes = c.contextBytes;
      options.readBuffer = buffer;
      const ScanResult r = scanFile(bytes, options, {.maxRead = 3});
      ASSERT_EQ(r.breaks.size(), 1u);
      EXPECT_EQ(r.breaks[0].contextOffset, c.offset) << c.contextBytes;
      EXPECT_EQ(std::string(r.breaks[0].context.begin(), r.breaks[0].context.end()), c.context) << c.contextBytes;
      EXPECT_EQ(r.recoveredRecords, 2) << "the context read must not disturb the scan";
    }
  }
}

TEST(ScanRecordsTest, KeepsTheFirstBreaksAndCountsThemAll) {
  std::string bytes = header + Record("a");
  for (int i = 0; i < 5; ++i) bytes += "X" + Record("b") + Record("c");
  // The limit applies to the stored breaks alone. Even with 0 kept, the count stays 5, all 10
  // later records are recovered and endKind still tells how the first run ended, so a caller must
  // not take an empty list for a clean file.
  for (const size_t maxBreaks : {size_t{0}, size_t{2}, size_t{1000}}) {
    ScanOptions options;
    options.maxBreaks = maxBreaks;
    const ScanResult r = scanFile(bytes, options);
    EXPECT_EQ(r.breakCount, 5);
    EXPECT_EQ(r.breaks.size(), std::min<size_t>(maxBreaks, 5));
    for (const Break& b : r.breaks) EXPECT_EQ(b.recordsAfter, 2);
    EXPECT_EQ(r.recoveredRecords, 10);
    EXPECT_EQ(r.endKind, RunEnd::Damaged);
  }
}

TEST(ScanRecordsTest, ReportsProgress) {
  // Nine records of a MiB each make the file long enough for several progress calls.
  const std::string bytes = QueueFile(std::vector<std::string>(9, std::string(1 << 20, 'x')));
  std::vector<std::pair<int64_t, int64_t>> calls;
  ScanOptions options;
  options.onProgress = [&](int64_t done, int64_t end) { calls.emplace_back(done, end); };
  scanFile(bytes, options);
  const auto end = static_cast<int64_t>(bytes.size());
  // Must hold before back() is used, which needs at least one call.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.back(), std::make_pair(end, end));
  // Progress may repeat a value but never go back, and the end it is measured against stays the
  // same throughout.
  for (size_t i = 1; i < calls.size(); ++i) {
    EXPECT_LE(calls[i - 1].first, calls[i].first);
    EXPECT_EQ(calls[i].second, end);
  }
}

// Gives a place as one string, such as "off 1 [31 40] #2@31/9": not on a boundary, one record
// before it, the boundaries on either side, then the record's number, offset and length. The
// length includes the prefix, so "cde" gives 9. A boundary of -1 means there is none on that side.
std::string describe(const LocatedOffset& l) {
  return StrCat(l.onBoundary ? "on" : "off", " ", l.recordsBefore, " [", l.boundaryBefore, " ", l.boundaryAfter, "] ",
                l.record ? StrCat("#", l.record->number, "@", l.record->offset, "/", l.record->length) : "none");
}

std::string describe(const std::optional<RecordSpan>& r) {
  return r ? StrCat("#", r->number, "@", r->offset, "/", r->length) : "none";
}

TEST(OffsetLocatorTest, PlacesOffsetsAndRecordsAmongTheFirstRunsBoundaries) {
  // First run: 23 ("ab"), 31 ("cde"), its end at 40; damage; then 41 ("f"), 48 ("g"), 55.
  const std::string bytes = header + Record("ab") + Record("cde") + "X" + Record("f") + Record("g");
  // Offsets are given unsorted, with 31 twice and some outside the file, since the locator has to
  // cope with each. Offset 41 starts an intact record, yet it is "off" because it lies beyond the
  // damage. Offset 40 is a boundary but holds no record, being the end of the first run.
  const struct {
    int64_t offset;
    const char* want;  // on a boundary or off, records before, the nearest boundaries, the record
  } offsets[] = {
      {40, "on 2 [40 40] none"},    {-1, "off 0 [-1 23] none"},    {31, "on 1 [31 31] #2@31/9"},
      {0, "off 0 [-1 23] none"},    {23, "on 0 [23 23] #1@23/8"},  {25, "off 0 [23 31] #1@23/8"},
      {31, "on 1 [31 31] #2@31/9"}, {39, "off 1 [31 40] #2@31/9"}, {41, "off 2 [40 -1] none"},
      {55, "off 2 [40 -1] none"},   {9999, "off 2 [40 -1] none"},  {INT64_MIN, "off 0 [-1 23] none"},
  };
  // Records by number, and by a count on from an offset; the records after the damage are
  // not the first run's.
  OffsetLocator locator;
  // Offsets go in first, since WatchShift below names one by its index in this order.
  for (const auto& o : offsets) locator.WatchOffset(o.offset);
  // WatchShift(4, 1) asks for the record one on from offset index 4, which is 23, the start of #1,
  // and so gives #2. Two on would be #3, outside the first run. Index 5 is 25, inside a record,
  // and index 0 is the run's end, so neither leads anywhere. INT64_MAX must give "none" as well,
  // despite the sum being out of range. Record numbers start at 1, so 0 finds nothing.
  const struct {
    size_t index;
    const char* want;
  } numbers[] = {
      {locator.WatchNumber(2), "#2@31/9"},        {locator.WatchNumber(1), "#1@23/8"},
      {locator.WatchNumber(3), "none"},           {locator.WatchNumber(0), "none"},
      {locator.WatchShift(4, 1), "#2@31/9"},      {locator.WatchShift(4, 2), "none"},
      {locator.WatchShift(5, 1), "none"},         {locator.WatchShift(0, 1), "none"},
      {locator.WatchShift(4, INT64_MAX), "none"},
  };
  ScanOptions options;
  // The scan fills the locator through this pointer, so everything has to be watched before it
  // runs and the answers are read after it.
  options.boundaries = &locator;
  const ScanResult r = scanFile(bytes, options, {.maxRead = 2});
  EXPECT_EQ(r.records, 2);
  EXPECT_EQ(r.recoveredRecords, 2);
  // One answer for each watched offset, in the order given, duplicates included.
  ASSERT_EQ(locator.Located().size(), std::size(offsets));
  for (size_t i = 0; i < std::size(offsets); ++i) {
    EXPECT_EQ(locator.Located()[i].offset, offsets[i].offset);
    EXPECT_EQ(describe(locator.Located()[i]), offsets[i].want) << offsets[i].offset;
  }
  for (const auto& n : numbers) EXPECT_EQ(describe(locator.Number(n.index)), n.want) << n.index;
}

// A start in a large file reads no further than the record it is placed in, and a search
// for a record number no further than that record; the whole file is read otherwise.
TEST(OffsetLocatorTest, AScanStopsOnceEverythingIsPlaced) {
  // Records of 1006 bytes put the third at 23 + 2 * 1006 = 2035 in a file of about 4 MB, far
  // enough from the end for an early stop to show in the bytes read.
  const std::vector<std::string> payloads(4096, std::string(1000, 'p'));
  const std::string bytes = QueueFile(payloads);
  const auto size = static_cast<int64_t>(bytes.size());
  const int64_t third = testing::RecordOffset(payloads, 2);
  const int64_t far = testing::RecordOffset(payloads, 2999);
  // The furthest watched place decides where the scan may stop, whatever the order: far + 7 comes
  // before third in its list but sets the limit. An allowance of 256 KiB covers bytes read ahead.
  // The file's end can only be confirmed by reaching it, so that case is not stopped.
  const struct {
    const char* what;
    std::vector<int64_t> offsets;
    int64_t number;  // 0: none
    bool stop;
    bool stopped;
    int64_t mostRead;
    std::string want;  // the last offset's or the number's place
  } cases[] = {
      {"at the third record",
       {third},
       0,
       true,
       true,
       256 << 10,
       "on 2 [" + std::to_string(third) + " " + std::to_string(third) + "] #3@" + std::to_string(third) + "/1006"},
      {"inside a record far on", {far + 7, third}, 0, true, true, far + (256 << 10), ""},
      {"the third record by number", {}, 3, true, true, 256 << 10, "#3@" + std::to_string(third) + "/1006"},
      {"at the end",
       {size},
       0,
       true,
       false,
       size,
       "on 4096 [" + std::to_string(size) + " " + std::to_string(size) + "] none"},
      {"without the stop", {third}, 0, false, false, size, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemFileSystem fs;
    fs.AddFile(queuePath, bytes);
    std::unique_ptr<File> file = fs.Open(queuePath).Value();
    OffsetLocator locator(c.offsets);
    // The 0 in the other branch is a mere filler; the index is used below only when a number was
    // watched.
    const size_t number = c.number != 0 ? locator.WatchNumber(c.number) : 0;
    ScanOptions options;
    options.boundaries = &locator;
    options.stopOncePlaced = c.stop;
    const ScanResult r = ScanRecords(*file, testing::exampleHeaderBlockSize, size, options);
    EXPECT_EQ(r.stopped, c.stopped);
    EXPECT_LE(fs.BytesRead(), c.mostRead);
    if (!c.stopped) {
      // A scan that was not stopped must have counted the whole file.
      EXPECT_EQ(r.records, 4096);
    }
    if (c.want.empty()) continue;
    EXPECT_EQ(c.number != 0 ? describe(locator.Number(number)) : describe(locator.Located().back()), c.want);
  }
}

TEST(CheckQueueFileTest, AuditsPositions) {
  // Records at 23 ("a"), 30 ("bb"), 38 ("ccc"); the end is 47.
  const struct {
    const char* what;
    std::optional<std::string> bytes;  // none: no such file
    PositionKind kind;
    const char* error;
    int64_t recordsBefore = 0;
    int64_t lagRecords = 0;
    int64_t lagBytes = 0;
  } cases[] = {
      {"at the first record", PositionFile(23, 0), PositionKind::Ok, "", 0, 3, 24},
      {"between records", PositionFile(30, 1), PositionKind::Ok, "", 1, 2, 17},
      {"at the end", PositionFile(47, 3), PositionKind::Ok, "", 3, 0, 0},
      {"count too high", PositionFile(38, 5), PositionKind::CountMismatch,
       "processed_events 5 but 2 records lie before offset 38", 2, 1, 9},
      {"count too low", PositionFile(30, 0), PositionKind::CountMismatch,
       "processed_events 0 but 1 record lies before offset 30", 1, 2, 17},
      {"past the end", PositionFile(9999, 3), PositionKind::PastEnd,
       "offset 9999 is past the end of the intact records at 47"},
      {"inside a record", PositionFile(33, 1), PositionKind::NotOnBoundary, "offset 33 is not on a record boundary"},
      {"in the header block", PositionFile(0, 0), PositionKind::NotOnBoundary, "offset 0 is not on a record boundary"},
      {"empty", "", PositionKind::NotOnBoundary, "offset 0 is not on a record boundary"},
      {"negative", PositionFile(-1, 0), PositionKind::NotOnBoundary, "offset -1 is not on a record boundary"},
      {"eight bytes", PositionFile(23, 0).substr(0, 8), PositionKind::Unreadable,
       "failed to read processed events count: EOF"},
      {"missing", std::nullopt, PositionKind::Unreadable, "open /q/p12.pos: no such file or directory"},
  };
  const std::string queue = QueueFile({"a", "bb", "ccc"});
  testing::TestEnv env;
  MemFileSystem& fs = env.Mem();
  fs.AddFile(queuePath, queue);
  CheckOptions options;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Paths are numbered from 1 in table order, and the "missing" case expects /q/p12.pos in its
    // message, so it has to stay twelfth.
    const std::string path = StrCat("/q/p", i + 1, ".pos");
    if (cases[i].bytes) fs.AddFile(path, *cases[i].bytes);
    // The path is listed even when no file was added, which is how the missing file gets audited.
    options.positionFiles.push_back(path);
  }
  const QueueFileCheck check = CheckQueueFile(fs, queuePath, options);
  ASSERT_TRUE(check.scan.has_value());
  ASSERT_EQ(check.positions.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const PositionAudit& audit = check.positions[i];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(audit.path, options.positionFiles[i]);
    EXPECT_EQ(audit.kind, c.kind) << PositionKindName(audit.kind);
    EXPECT_EQ(audit.error, c.error);
    EXPECT_EQ(audit.position.has_value(), c.kind != PositionKind::Unreadable);
    EXPECT_EQ(audit.recordsBefore, c.recordsBefore);
    EXPECT_EQ(audit.lagRecords, c.lagRecords);
    EXPECT_EQ(audit.lagBytes, c.lagBytes);
    if (c.kind == PositionKind::Unreadable) {
      // The same words kvd-dump warns with.
      const testing::Outcome dump = testing::RunKvdDump({"-file", queuePath, "-header=false", "-pos", audit.path}, env);
      EXPECT_EQ(dump.err, StrCat("warning: failed to read pos file: ", audit.error, "\n"));
    }
  }
  // The one file still open is the queue file held by `check`; each position file must have been
  // closed again.
  EXPECT_EQ(fs.OpenFiles(), 1);

  // Where kvd-dump would wait for a writer, the check refuses at once.
  fs.AddFifo("/q/fifo.pos");
  options.positionFiles = {"/q/fifo.pos"};
  const QueueFileCheck fifo = CheckQueueFile(fs, queuePath, options);
  ASSERT_EQ(fifo.positions.size(), 1u);
  EXPECT_EQ(fifo.positions[0].kind, PositionKind::Unreadable);
  EXPECT_EQ(fifo.positions[0].error, "open /q/fifo.pos: not a regular file");
}

// The example header with the two fields that the header's validity checks below depend on
// replaced.
testing::QueueHeader exampleHeaderWith(uint32_t maxCount, int64_t outdateTime) {
  testing::QueueHeader h = testing::ExampleHeader();
  h.maxCount = maxCount;
  h.outdateTime = outdateTime;
  return h;
}

TEST(CheckQueueFileTest, HeaderAndOpening) {
  const int64_t created = 1700000000;
  // Two kinds of header trouble are told apart. If the header cannot be read, there is no place to
  // start and no scan. If it is read but holds a bad value, the error is reported and the records
  // are still scanned. Expiry is strict: the example header is good up to and including created +
  // 3600 and expired one second later.
  const struct {
    const char* what;
    std::optional<std::string> bytes;  // none: no such file
    MemFileOptions fileOptions;
    int64_t now;
    const char* openError;
    bool headerRead;
    const char* headerError;
    bool expired;
    int64_t records;  // -1: no scan
  } cases[] = {
      {"no such file",
       std::nullopt,
       {},
       created,
       "open /q/s.d.m.1.log: no such file or directory",
       false,
       "",
       false,
       -1},
      {"size unknown",
       QueueFile({"a"}),
       {.statErrno = EACCES},
       created,
       "stat /q/s.d.m.1.log: permission denied",
       false,
       "",
       false,
       -1},
      {"header cut short",
       "\0\0\0"s,
       {},
       created,
       "",
       false,
       "failed to read header size from file '/q/s.d.m.1.log': unexpected EOF",
       false,
       -1},
      {"header size 0", "\0\0\0\0"s, {}, created, "", false, "invalid header size 0", false, -1},
      {"valid", QueueFile({"a", "b"}), {}, created, "", true, "", false, 2},
      {"expires this second", QueueFile({"a"}), {}, created + 3600, "", true, "", false, 1},
      {"expired", QueueFile({"a"}), {}, created + 3601, "", true, "", true, 1},
      {"maxCount above the limit",
       QueueFile({"a"}, exampleHeaderWith(1001, created)),
       {},
       created,
       "",
       true,
       "invalid maxCount",
       false,
       1},
      {"outdated too far ahead",
       QueueFile({"a"}, exampleHeaderWith(1000, created + 3601)),
       {},
       created,
       "",
       true,
       "invalid ttl",
       false,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemFileSystem fs;
    if (c.bytes) fs.AddFile(queuePath, *c.bytes, c.fileOptions);
    // Present in every case, so that a missing audit below is due to the check and not to a
    // missing file.
    fs.AddFile("/q/s.d.m.1.pos", PositionFile(23, 0));
    CheckOptions options;
    options.now = c.now;
    options.positionFiles = {"/q/s.d.m.1.pos"};
    const QueueFileCheck check = CheckQueueFile(fs, queuePath, options);
    EXPECT_EQ(check.path, queuePath);
    EXPECT_EQ(check.openError.Message(), c.openError);
    EXPECT_EQ(check.headerRead, c.headerRead);
    EXPECT_EQ(check.headerError.Message(), c.headerError);
    EXPECT_EQ(check.expired, c.expired);
    EXPECT_EQ(check.scan ? check.scan->records : -1, c.records);
    // Positions are judged against the boundaries the scan finds, so without a scan none is
    // audited, not even as an error.
    EXPECT_EQ(check.positions.size(), c.records < 0 ? 0u : 1u);
    if (c.headerRead) {
      EXPECT_EQ(check.size, static_cast<int64_t>(c.bytes->size()));
      EXPECT_EQ(check.header.size, 23);
      EXPECT_EQ(check.scan->dataStart, 23);
      EXPECT_EQ(check.scan->end, check.size);
    }
    // Only the queue file stays open, held by the check.
    EXPECT_EQ(fs.OpenFiles(), check.file != nullptr ? 1 : 0);
  }
}

}  // namespace
}  // namespace kvd
