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

const std::string queuePath = "/q/s.d.m.1.log";
const std::string& header = ExampleHeaderBlock();  // 23 bytes: records start at 23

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

// Every case must come out the same whatever the window's size, however the file hands
// out its bytes, and whether or not payloads are delivered: those only change which of the
// window's paths the bytes take. The first run must be what kvd-dump lists.
void checkCases(const std::vector<testing::ScanCase>& cases) {
  for (const testing::ScanCase& c : cases) {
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
          EXPECT_EQ(testing::DescribeScan(r), c.want);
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
  const ScanResult r = scanFile(three, options, failAt(40));
  EXPECT_EQ(r.readError.Message(), eio);
  EXPECT_EQ(r.readError.SystemCode(), EIO);
  EXPECT_EQ(delivered, 1) << "a record whose payload fails to read is not delivered";
}

TEST(ScanRecordsTest, FileThatShrinksIsAReadError) {
  const std::string two = header + Record("a") + Record("b");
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
    EXPECT_EQ(testing::DescribeScan(ScanRecords(*file, testing::exampleHeaderBlockSize, end, options)),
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
  std::vector<int64_t> offsets;
  for (const auto& c : cases) offsets.push_back(c.offset);
  OffsetLocator locator(offsets);
  ScanOptions options;
  options.boundaries = &locator;
  scanFile(bytes, options, {.maxRead = 2});
  const std::vector<LocatedOffset>& located = locator.Located();
  ASSERT_EQ(located.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(located[i].offset, cases[i].offset);
    EXPECT_EQ(located[i].onBoundary, cases[i].onBoundary) << cases[i].offset;
    EXPECT_EQ(located[i].recordsBefore, cases[i].recordsBefore) << cases[i].offset;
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
    const std::string path = StrCat("/q/p", i + 1, ".pos");
    if (cases[i].bytes) fs.AddFile(path, *cases[i].bytes);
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
      const testing::RunOutcome dump =
          testing::RunKvdDump({"-file", queuePath, "-header=false", "-pos", audit.path}, env);
      EXPECT_EQ(dump.err, StrCat("warning: failed to read pos file: ", audit.error, "\n"));
    }
  }
  EXPECT_EQ(fs.OpenFiles(), 1);

  // Where kvd-dump would wait for a writer, the check refuses at once.
  fs.AddFifo("/q/fifo.pos");
  options.positionFiles = {"/q/fifo.pos"};
  const QueueFileCheck fifo = CheckQueueFile(fs, queuePath, options);
  ASSERT_EQ(fifo.positions.size(), 1u);
  EXPECT_EQ(fifo.positions[0].kind, PositionKind::Unreadable);
  EXPECT_EQ(fifo.positions[0].error, "open /q/fifo.pos: not a regular file");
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
    options.now = c.now;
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
    // Only the queue file stays open, held by the check.
    EXPECT_EQ(fs.OpenFiles(), check.file != nullptr ? 1 : 0);
  }
}

}  // namespace
}  // namespace kvd
