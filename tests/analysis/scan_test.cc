#include "kvd/analysis/scan.h"
#include "kvd/analysis/queue_check.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "kvd/base/str_cat.h"
#include "kvd/testing/files.h"
#include "kvd/testing/mem_file_system.h"
#include "kvd/testing/queue_file.h"
#include "kvd/testing/test_env.h"
#include "tests/dump/run_util.h"

namespace kvd {
namespace {

using kvd::testing::ExampleHeaderBlock;
using kvd::testing::MemFileOptions;
using kvd::testing::MemFileSystem;
using kvd::testing::PositionFile;
using kvd::testing::QueueFile;
using kvd::testing::Record;
using namespace std::string_literals;

const std::string queuePath = "/q/s.d.m.1.log";
const std::string& header = ExampleHeaderBlock();  // 23 bytes: records start at 23

// The whole result in a few lines, so that a table row states all of it and a failure
// shows all of it.
std::string describe(const ScanResult& r) {
  std::string out =
      StrCat("records ", r.records, ", ", r.payloadBytes, " bytes, to ", r.firstRunEnd, ", ", RunEndName(r.endKind));
  if (r.recoveredRecords != 0) StrAppend(&out, ", recovered ", r.recoveredRecords, " (", r.recoveredPayloadBytes, ")");
  if (r.breakCount != static_cast<int64_t>(r.breaks.size())) StrAppend(&out, ", ", r.breakCount, " breaks");
  for (const Break& b : r.breaks) {
    StrAppend(&out, "\n", b.offset, " #", b.record, " ", RunEndName(b.kind), ": ", b.expected, " / ", b.found);
    if (b.resyncOffset) StrAppend(&out, " -> ", *b.resyncOffset);
    StrAppend(&out, " skipping ", b.skippedBytes);
    if (b.resyncOffset) StrAppend(&out, ", then ", b.recordsAfter, " (", b.payloadBytesAfter, ")");
  }
  return out;
}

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
  const testing::RunOutcome run = testing::RunKvdDump({"-file", queuePath, "-header=false"}, env);
  const size_t total = run.out.rfind("Total messages: ");
  if (run.status != 0 || total == std::string::npos) return -1;
  return std::stoll(run.out.substr(total + 16));
}

struct ScanCase {
  const char* what;
  std::string bytes;
  const char* want;
  MemFileOptions fileOptions = {};
};

// Every case must come out the same whatever the window's size, however the file hands
// out its bytes, and whether or not payloads are delivered: those only change which of the
// window's paths the bytes take. The first run must be what kvd-dump lists.
void checkCases(const std::vector<ScanCase>& cases) {
  for (const ScanCase& c : cases) {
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
              EXPECT_EQ(record.number, ++delivered);
              deliveredFirst += record.firstRun;
            };
          }
          MemFileOptions fileOptions = c.fileOptions;
          fileOptions.maxRead = maxRead;
          const ScanResult r = scanFile(c.bytes, options, fileOptions);
          EXPECT_EQ(describe(r), c.want);
          if (deliver) {
            EXPECT_EQ(delivered, r.records + r.recoveredRecords);
            EXPECT_EQ(deliveredFirst, r.records);
          }
        }
      }
    }
    EXPECT_EQ(scanFile(c.bytes, {}, c.fileOptions).records, dumpCount(c.bytes, c.fileOptions)) << c.what;
  }
}

TEST(ScanRecordsTest, EndsAndBreaks) {
  const std::string payload = "k~\0\0\0\x02~abcdefg"s;  // holds a prefix whose record is followed by text
  checkCases({
      {"no records", header, "records 0, 0 bytes, to 23, clean"},
      {"clean", header + Record("a") + Record("") + Record("hello"), "records 3, 6 bytes, to 47, clean"},

      {"torn in the prefix", header + Record("ab") + "~\0"s,
       "records 1, 2 bytes, to 31, torn_tail\n"
       "31 #2 torn_tail: record prefix of 6 bytes / 2 bytes before the end skipping 2"},
      {"torn in the payload", header + Record("ab") + Record("hello").substr(0, 8),
       "records 1, 2 bytes, to 31, torn_tail\n"
       "31 #2 torn_tail: payload of 5 bytes / 2 bytes before the end skipping 8"},
      {"torn after the whole prefix", header + Record("x") + Record("hello").substr(0, 6),
       "records 1, 1 bytes, to 30, torn_tail\n"
       "30 #2 torn_tail: payload of 5 bytes / 0 bytes before the end skipping 6"},
      {"torn first record, a start marker only", header + "~",
       "records 0, 0 bytes, to 23, torn_tail\n"
       "23 #1 torn_tail: record prefix of 6 bytes / 1 byte before the end skipping 1"},
      {"torn record of the largest size", header + "~\0\xa0\0\0~abc"s,
       "records 0, 0 bytes, to 23, torn_tail\n"
       "23 #1 torn_tail: payload of 10485760 bytes / 3 bytes before the end skipping 9"},

      // A size field damaged in the middle of a file looks like a record cut short by the
      // end, but the records inside its would-be payload give it away.
      {"a size that runs past the end over intact records",
       header + Record("a") + "~\0\0\x01\0~"s + Record("b") + Record("c"),
       "records 1, 1 bytes, to 30, damaged, recovered 2 (2)\n"
       "30 #2 damaged: payload of 256 bytes / 14 bytes before the end, with intact records inside from offset 36 -> 36 "
       "skipping 6, then 2 (2)"},
      {"torn over a payload with a false prefix in it",
       header + Record("a") + Record("k~\0\0\0\x02~abcdefg"s).substr(0, 14),
       "records 1, 1 bytes, to 30, torn_tail\n"
       "30 #2 torn_tail: payload of 14 bytes / 8 bytes before the end skipping 14"},

      {"zero tail", header + Record("a") + std::string(100, '\0'),
       "records 1, 1 bytes, to 30, zero_tail\n"
       "30 #2 zero_tail: start marker 0x7e / 100 zero bytes to the end skipping 100"},
      {"zero tail of one byte", header + "\0"s,
       "records 0, 0 bytes, to 23, zero_tail\n"
       "23 #1 zero_tail: start marker 0x7e / 1 zero byte to the end skipping 1"},

      {"damaged first record", header + "X" + Record("a") + Record("b"),
       "records 0, 0 bytes, to 23, damaged, recovered 2 (2)\n"
       "23 #1 damaged: start marker 0x7e / 0x58 -> 24 skipping 1, then 2 (2)"},
      {"damaged in the middle", header + Record("a") + "XY" + Record("b") + Record("c"),
       "records 1, 1 bytes, to 30, damaged, recovered 2 (2)\n"
       "30 #2 damaged: start marker 0x7e / 0x58 -> 32 skipping 2, then 2 (2)"},
      {"damaged last record", header + Record("a") + Record("b") + "~\0\0\0\x01Xz"s,
       "records 2, 2 bytes, to 37, damaged\n"
       "37 #3 damaged: end marker 0x7e / 0x58 skipping 7"},
      {"size above the limit", header + Record("a") + "~\xff\xff\xff\xff~abc",
       "records 1, 1 bytes, to 30, damaged\n"
       "30 #2 damaged: payload size at most 10485760 / payload size 4294967295 skipping 9"},
      {"size one above the limit", header + "~\0\xa0\0\x01~abc"s,
       "records 0, 0 bytes, to 23, damaged\n"
       "23 #1 damaged: payload size at most 10485760 / payload size 10485761 skipping 9"},
      {"size bytes cut off that cannot make a valid size", header + Record("a") + "~\x01",
       "records 1, 1 bytes, to 30, damaged\n"
       "30 #2 damaged: payload size at most 10485760 / payload size 16777216 or more skipping 2"},
      {"a short remainder that is no record", header + Record("a") + "abc",
       "records 1, 1 bytes, to 30, damaged\n"
       "30 #2 damaged: start marker 0x7e / 0x61 skipping 3"},
      {"zeros then records", header + Record("a") + "\0\0\0"s + Record("b"),
       "records 1, 1 bytes, to 30, damaged, recovered 1 (1)\n"
       "30 #2 damaged: start marker 0x7e / 0x00 -> 33 skipping 3, then 1 (1)"},

      {"several damaged breaks",
       header + Record("a") + "X" + Record("b") + Record("c") + "YY" + Record("d") + Record("e"),
       "records 1, 1 bytes, to 30, damaged, recovered 4 (4)\n"
       "30 #2 damaged: start marker 0x7e / 0x58 -> 31 skipping 1, then 2 (2)\n"
       "45 #4 damaged: start marker 0x7e / 0x59 -> 47 skipping 2, then 2 (2)"},
      // A record with damage right after it has no valid prefix to vouch for it.
      {"a lone record between damage is passed over, then a torn tail",
       header + Record("a") + "X" + Record("b") + "YY" + Record("c") + Record("d") + "~\0"s,
       "records 1, 1 bytes, to 30, damaged, recovered 2 (2)\n"
       "30 #2 damaged: start marker 0x7e / 0x58 -> 40 skipping 10, then 2 (2)\n"
       "54 #4 torn_tail: record prefix of 6 bytes / 2 bytes before the end skipping 2"},
      {"resync passes a prefix inside a payload", header + "XXXXXX" + payload + Record("next") + Record("last"),
       "records 0, 0 bytes, to 23, damaged, recovered 2 (8)\n"
       "23 #1 damaged: start marker 0x7e / 0x58 -> 43 skipping 20, then 2 (8)"},
      {"resync onto a record whose follower is torn", header + "X" + Record("a") + "~\0\0\0\x09~ab"s,
       "records 0, 0 bytes, to 23, damaged, recovered 1 (1)\n"
       "23 #1 damaged: start marker 0x7e / 0x58 -> 24 skipping 1, then 1 (1)\n"
       "31 #2 torn_tail: payload of 9 bytes / 2 bytes before the end skipping 8"},
      {"resync onto the last record", header + "ZZ" + Record("end"),
       "records 0, 0 bytes, to 23, damaged, recovered 1 (3)\n"
       "23 #1 damaged: start marker 0x7e / 0x5a -> 25 skipping 2, then 1 (3)"},
      {"resync onto a record longer than small windows", header + "X" + Record(std::string(300, 'p')) + Record("b"),
       "records 0, 0 bytes, to 23, damaged, recovered 2 (301)\n"
       "23 #1 damaged: start marker 0x7e / 0x58 -> 24 skipping 1, then 2 (301)"},
      {"no resync: the only candidate is followed by a stray byte", header + "X" + Record("a") + "Q",
       "records 0, 0 bytes, to 23, damaged\n"
       "23 #1 damaged: start marker 0x7e / 0x58 skipping 9"},
  });
}

TEST(ScanRecordsTest, ReadErrors) {
  // Records at 23 ("first"), 34 ("second") and 46 ("third"); the end is 57.
  const std::string three = header + Record("first") + Record("second") + Record("third");
  const auto failAt = [](int64_t offset) { return MemFileOptions{.failReadAt = offset, .readErrno = EIO}; };
  const std::string eio = "read /q/s.d.m.1.log: input/output error";
  checkCases({
      {"in a payload", three,
       "records 1, 5 bytes, to 34, read_error\n"
       "34 #2 read_error: readable bytes / read /q/s.d.m.1.log: input/output error skipping 23",
       failAt(40)},
      {"in a prefix", three,
       "records 1, 5 bytes, to 34, read_error\n"
       "34 #2 read_error: readable bytes / read /q/s.d.m.1.log: input/output error skipping 23",
       failAt(36)},
      {"at the first record", three,
       "records 0, 0 bytes, to 23, read_error\n"
       "23 #1 read_error: readable bytes / read /q/s.d.m.1.log: input/output error skipping 34",
       failAt(23)},
      {"on a record boundary", three,
       "records 2, 11 bytes, to 46, read_error\n"
       "46 #3 read_error: readable bytes / read /q/s.d.m.1.log: input/output error skipping 11",
       failAt(46)},
      {"while looking for intact records", header + std::string(10, 'X') + Record("a") + Record("b"),
       "records 0, 0 bytes, to 23, damaged\n"
       "23 #1 damaged: start marker 0x7e / 0x58 skipping 8\n"
       "31 #1 read_error: readable bytes / read /q/s.d.m.1.log: input/output error skipping 16",
       failAt(31)},
      {"while reading zeros", header + Record("a") + std::string(20, '\0') + "X",
       "records 1, 1 bytes, to 30, read_error\n"
       "30 #2 read_error: readable bytes / read /q/s.d.m.1.log: input/output error skipping 21",
       failAt(40)},
      {"in a torn record", header + Record("a") + "~\0\0\0\x10~"s + std::string(8, 'p'),
       "records 1, 1 bytes, to 30, read_error\n"
       "30 #2 read_error: readable bytes / read /q/s.d.m.1.log: input/output error skipping 14",
       failAt(40)},
  });

  ScanOptions options;
  int64_t delivered = 0;
  options.onRecord = [&](const ScannedRecord&) { ++delivered; };
  const ScanResult r = scanFile(three, options, failAt(40));
  EXPECT_EQ(r.readError.Message(), eio);
  EXPECT_EQ(r.readError.SystemCode(), EIO);
  EXPECT_EQ(delivered, 1) << "a record whose payload fails to read is not delivered";
}

TEST(ScanRecordsTest, FileThatShrinksIsAReadError) {
  const std::string two = header + Record("a") + Record("b");
  const ScanResult r = scanFile(two, {}, {}, 47);
  EXPECT_EQ(describe(r),
            "records 2, 2 bytes, to 37, read_error\n"
            "37 #3 read_error: readable bytes / read /q/s.d.m.1.log: the file ends at offset 37 but held 47 bytes when "
            "the check began: unexpected EOF skipping 10");
  EXPECT_TRUE(r.readError.Is(errUnexpectedEOF));
}

TEST(ScanRecordsTest, BytesAppendedAfterTheEndAreNotRead) {
  testing::TempDir dir;
  const std::string path = dir.Write("s.d.m.1.log", QueueFile({"a", "b"}));
  std::unique_ptr<File> file = OSFileSystem().Open(path).Value();
  const int64_t end = file->Size().Value();

  // A writer goes on while the check runs: a record, then one torn and garbage.
  std::FILE* writer = std::fopen(path.c_str(), "ab");
  ASSERT_NE(writer, nullptr);
  const std::string more = Record("c") + "~\0\0\0\x09~ab"s + "XYZ";
  ASSERT_EQ(std::fwrite(more.data(), 1, more.size(), writer), more.size());
  ASSERT_EQ(std::fclose(writer), 0);

  for (const size_t buffer : {size_t{0}, size_t{1} << 20}) {
    ScanOptions options;
    options.readBuffer = buffer;
    EXPECT_EQ(describe(ScanRecords(*file, testing::exampleHeaderBlockSize, end, options)),
              "records 2, 2 bytes, to 37, clean");
  }
}

TEST(ScanRecordsTest, DeliversEveryIntactRecord) {
  // Records at 23 (""), 29 (100 bytes), damage at 135, records at 136 (300 bytes), 442.
  const std::string bytes =
      header + Record("") + Record(std::string(100, 'a')) + "X" + Record(std::string(300, 'b')) + Record("c");
  using Seen = std::tuple<int64_t, int64_t, bool, std::string>;
  const std::vector<Seen> want = {
      {1, 23, true, ""},
      {2, 29, true, std::string(100, 'a')},
      {3, 136, false, std::string(300, 'b')},
      {4, 442, false, "c"},
  };
  for (const size_t buffer : {size_t{0}, size_t{200}, size_t{1} << 20}) {
    std::vector<Seen> seen;
    ScanOptions options;
    options.readBuffer = buffer;
    options.onRecord = [&](const ScannedRecord& r) {
      seen.emplace_back(r.number, r.offset, r.firstRun, std::string(r.payload.begin(), r.payload.end()));
    };
    scanFile(bytes, options, {.maxRead = 5});
    EXPECT_EQ(seen, want) << "buffer " << buffer;
  }
}

TEST(ScanRecordsTest, ContextAroundABreak) {
  // The break lies at 30; the file ends at 46.
  const std::string bytes = header + Record("a") + "XY" + Record("b") + Record("c");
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
  const std::string bytes = QueueFile(std::vector<std::string>(9, std::string(1 << 20, 'x')));
  std::vector<std::pair<int64_t, int64_t>> calls;
  ScanOptions options;
  options.onProgress = [&](int64_t done, int64_t end) { calls.emplace_back(done, end); };
  scanFile(bytes, options);
  const auto end = static_cast<int64_t>(bytes.size());
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.back(), std::make_pair(end, end));
  for (size_t i = 1; i < calls.size(); ++i) {
    EXPECT_LE(calls[i - 1].first, calls[i].first);
    EXPECT_EQ(calls[i].second, end);
  }
}

TEST(ScanRecordsTest, LocatesOffsetsAmongTheFirstRunsBoundaries) {
  // First run: 23 ("ab"), 31 ("cde"), its end at 40; damage; then 41 ("f"), 48 ("g"), 55.
  const std::string bytes = header + Record("ab") + Record("cde") + "X" + Record("f") + Record("g");
  const struct {
    int64_t offset;
    bool onBoundary;
    int64_t recordsBefore;
  } cases[] = {
      {40, true, 2}, {-1, false, 0}, {31, true, 1},  {0, false, 0},  {23, true, 0},    {25, false, 0},
      {31, true, 1}, {39, false, 1}, {41, false, 2}, {55, false, 2}, {9999, false, 2}, {INT64_MIN, false, 0},
  };
  ScanOptions options;
  for (const auto& c : cases) options.offsets.push_back(c.offset);
  const ScanResult r = scanFile(bytes, options, {.maxRead = 2});
  ASSERT_EQ(r.located.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(r.located[i].offset, cases[i].offset);
    EXPECT_EQ(r.located[i].onBoundary, cases[i].onBoundary) << cases[i].offset;
    EXPECT_EQ(r.located[i].recordsBefore, cases[i].recordsBefore) << cases[i].offset;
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
  options.scan.offsets = {38};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string path = StrCat("/q/p", i + 1, ".pos");
    if (cases[i].bytes) fs.AddFile(path, *cases[i].bytes);
    options.positionFiles.push_back(path);
  }
  const QueueFileCheck check = CheckQueueFile(fs, queuePath, options);
  ASSERT_TRUE(check.scan.has_value());
  EXPECT_EQ(check.scan->located.front().offset, 38) << "the caller's offsets come first";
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
      const testing::RunOutcome dump =
          testing::RunKvdDump({"-file", queuePath, "-header=false", "-pos", audit.path}, env);
      EXPECT_EQ(dump.err, StrCat("warning: failed to read pos file: ", audit.error, "\n"));
    }
  }
  EXPECT_EQ(fs.OpenFiles(), 0);
}

testing::QueueHeader exampleHeaderWith(uint32_t maxCount, int64_t outdateTime) {
  testing::QueueHeader h = testing::ExampleHeader();
  h.maxCount = maxCount;
  h.outdateTime = outdateTime;
  return h;
}

TEST(CheckQueueFileTest, HeaderAndOpening) {
  const int64_t created = 1700000000;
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
    fs.AddFile("/q/s.d.m.1.pos", PositionFile(23, 0));
    CheckOptions options;
    options.now = [&c] { return c.now; };
    options.positionFiles = {"/q/s.d.m.1.pos"};
    const QueueFileCheck check = CheckQueueFile(fs, queuePath, options);
    EXPECT_EQ(check.path, queuePath);
    EXPECT_EQ(check.openError.Message(), c.openError);
    EXPECT_EQ(check.headerRead, c.headerRead);
    EXPECT_EQ(check.headerError.Message(), c.headerError);
    EXPECT_EQ(check.expired, c.expired);
    EXPECT_EQ(check.scan ? check.scan->records : -1, c.records);
    EXPECT_EQ(check.positions.size(), c.records < 0 ? 0u : 1u);
    if (c.headerRead) {
      EXPECT_EQ(check.size, static_cast<int64_t>(c.bytes->size()));
      EXPECT_EQ(check.header.size, 23);
      EXPECT_EQ(check.scan->dataStart, 23);
      EXPECT_EQ(check.scan->end, check.size);
    }
    EXPECT_EQ(fs.OpenFiles(), 0);
  }
}

}  // namespace
}  // namespace kvd
