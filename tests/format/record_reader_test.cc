#include "kvd/format/record_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kvd/base/str_cat.h"
#include "kvd/testing/files.h"
#include "kvd/testing/mem_file_system.h"
#include "kvd/testing/queue_file.h"
#include "tests/support/scan_cases.h"

namespace kvd {
namespace {

using kvd::testing::ExampleHeaderBlock;
using kvd::testing::MemFileOptions;
using kvd::testing::MemFileSystem;
using kvd::testing::Record;
using kvd::testing::ScanCase;
using Status = RecordReader::Status;
using namespace std::string_literals;

const std::string queuePath = "/q/s.d.m.1.log";
constexpr int64_t dataStart = testing::exampleHeaderBlockSize;

std::unique_ptr<File> openAtData(MemFileSystem& fs, const std::string& bytes, MemFileOptions options) {
  fs.AddFile(queuePath, bytes, options);
  std::unique_ptr<File> file = fs.Open(queuePath).Value();
  EXPECT_TRUE(file->Seek(dataStart, Whence::Start).Ok());
  return file;
}

std::vector<ScanCase> allScanCases() {
  std::vector<ScanCase> cases = testing::EndsAndBreaksCases();
  for (ScanCase& c : testing::ReadErrorCases()) cases.push_back(std::move(c));
  return cases;
}

// A record handed out must be the file's: its number next in line, its payload the bytes
// after its prefix (or none, when payloads are not wanted and it did not lie whole in the
// window).
void expectFromFile(const RecordRef& r, int64_t* lastNumber, std::string_view bytes, bool payloadWanted) {
  EXPECT_EQ(r.number, ++*lastNumber);
  const std::string_view payload(reinterpret_cast<const char*>(r.payload.data()), r.payload.size());
  const std::string_view stored = bytes.substr(static_cast<size_t>(r.offset + FqueuePrefixSize),
                                               static_cast<size_t>(r.consumed - FqueuePrefixSize));
  if (payloadWanted || !payload.empty()) {
    EXPECT_EQ(payload, stored) << "record at " << r.offset;
  }
}

// The scan's loop with Next alone (the scan itself walks the window with VisitBuffered):
// the runs of records, the breaks, the resyncs after damage and unreadable bytes.
ScanResult readLikeAScan(RecordReader& reader, std::string_view bytes, bool payloadWanted) {
  ScanResult r;
  std::optional<size_t> opened;
  int64_t lastNumber = 0;
  RecordRef record;
  for (bool first = true;; first = false) {
    int64_t records = 0;
    int64_t payloadBytes = 0;
    Status status;
    while ((status = reader.Next(&record)) == Status::Record) {
      expectFromFile(record, &lastNumber, bytes, payloadWanted);
      ++records;
      payloadBytes += record.consumed - FqueuePrefixSize;
    }
    if (first) {
      r.records = records;
      r.payloadBytes = payloadBytes;
      r.firstRunEnd = reader.Offset();
      r.endKind = reader.LastBreak().kind;
    } else {
      r.recoveredRecords += records;
      r.recoveredPayloadBytes += payloadBytes;
      r.breaks[*opened].recordsAfter = records;
      r.breaks[*opened].payloadBytesAfter = payloadBytes;
    }
    if (status == Status::End) break;
    const bool resumable =
        status == Status::Damaged || (status == Status::ReadError && reader.LastBreak().unreadableBytes > 0);
    if (!resumable) {
      r.breaks.push_back(reader.LastBreak());
      break;
    }
    // When no intact record is found, the next Next tells why: the end, or a failed read.
    const bool resynced = reader.Resync();
    EXPECT_EQ(resynced, reader.LastBreak().resyncOffset.has_value());
    opened = r.breaks.size();
    r.breaks.push_back(reader.LastBreak());
  }
  r.breakCount = static_cast<int64_t>(r.breaks.size());
  return r;
}

TEST(RecordReaderTest, ScanCasesThroughNext) {
  for (const ScanCase& c : allScanCases()) {
    for (const size_t buffer : {size_t{0}, size_t{64}, size_t{100}, size_t{1} << 20}) {
      for (const size_t maxRead : {size_t{0}, size_t{1}, size_t{7}}) {
        for (const bool payloads : {true, false}) {
          SCOPED_TRACE(StrCat(c.what, ", buffer ", buffer, ", reads of ", maxRead, payloads ? "" : ", no payloads"));
          MemFileSystem fs;
          MemFileOptions fileOptions = c.fileOptions;
          fileOptions.maxRead = maxRead;
          std::unique_ptr<File> file = openAtData(fs, c.bytes, fileOptions);
          RecordReader reader(*file, dataStart, static_cast<int64_t>(c.bytes.size()),
                              {.readBuffer = buffer, .payloads = payloads});
          EXPECT_EQ(testing::DescribeScan(readLikeAScan(reader, c.bytes, payloads)), c.want);
        }
      }
    }
  }
}

// The records up to the first stop that growth does not undo, and that stop, as text. A
// stop's skipped bytes, context and how far unreadable bytes go depend on where the end
// stood when it was met, and are left out.
std::string trace(RecordReader& reader, std::string_view bytes, const std::function<bool()>& grow = {}) {
  std::string out;
  int64_t lastNumber = 0;
  RecordRef record;
  for (;;) {
    const Status status = reader.Next(&record);
    if (status == Status::Record) {
      expectFromFile(record, &lastNumber, bytes, true);
      StrAppend(&out, "#", record.number, " at ", record.offset, " (", record.consumed, ")\n");
      continue;
    }
    if (grow && grow()) continue;
    const Break& b = reader.LastBreak();
    const std::string found = b.kind == RunEnd::ReadError ? StrCat("unreadable from ", b.unreadableOffset) : b.found;
    StrAppend(&out, RunEndName(b.kind), " at ", b.offset, " #", b.record, ": ", b.expected, " / ", found, " (",
              b.err.Message(), ")");
    return out;
  }
}

TEST(RecordReaderTest, AnUnknownEndIsWhereTheFileEnds) {
  for (const ScanCase& c : allScanCases()) {
    for (const size_t buffer : {size_t{64}, size_t{1} << 20}) {
      for (const size_t maxRead : {size_t{0}, size_t{3}}) {
        SCOPED_TRACE(StrCat(c.what, ", buffer ", buffer, ", reads of ", maxRead));
        MemFileOptions fileOptions = c.fileOptions;
        fileOptions.maxRead = maxRead;
        const RecordReaderOptions options{.readBuffer = buffer, .lookPastBreaks = false};
        MemFileSystem known;
        std::unique_ptr<File> knownFile = openAtData(known, c.bytes, fileOptions);
        RecordReader knownEnd(*knownFile, dataStart, static_cast<int64_t>(c.bytes.size()), options);
        MemFileSystem unknown;
        std::unique_ptr<File> unknownFile = openAtData(unknown, c.bytes, fileOptions);
        RecordReader unknownEnd(*unknownFile, dataStart, RecordReader::unknownEnd, options);
        EXPECT_EQ(trace(unknownEnd, c.bytes), trace(knownEnd, c.bytes));
        const RunEnd kind = unknownEnd.LastBreak().kind;
        if (kind == RunEnd::Clean || kind == RunEnd::TornTail) {
          EXPECT_EQ(unknownEnd.End(), static_cast<int64_t>(c.bytes.size())) << "the end is found where the file ends";
        }
      }
    }
  }
}

// Every prefix of every file of the table, its data fed to the reader in pieces of each of
// these sizes (which cut prefixes and payloads anywhere), gives the records and the stop
// that one read of that prefix gives, judged either way.
TEST(RecordReaderTest, GrowthGivesWhatOneWholeReadGives) {
  for (const ScanCase& c : allScanCases()) {
    for (int64_t length = dataStart; length <= static_cast<int64_t>(c.bytes.size()); ++length) {
      for (const bool lookPast : {true, false}) {
        const RecordReaderOptions options{.readBuffer = 64, .lookPastBreaks = lookPast};
        MemFileSystem fs;
        std::unique_ptr<File> wholeFile = openAtData(fs, c.bytes, c.fileOptions);
        RecordReader whole(*wholeFile, dataStart, length, options);
        const std::string want = trace(whole, c.bytes);
        for (const int64_t piece : {1, 2, 3, 5, 6, 7, 11, 64}) {
          SCOPED_TRACE(StrCat(c.what, ", the first ", length, " bytes in pieces of ", piece,
                              lookPast ? "" : ", judged from the records' own bytes"));
          std::unique_ptr<File> file = fs.Open(queuePath).Value();
          ASSERT_TRUE(file->Seek(dataStart, Whence::Start).Ok());
          int64_t end = dataStart;
          RecordReader growing(*file, dataStart, end, options);
          const auto grow = [&] {
            if (end == length) return false;
            end = std::min(end + piece, length);
            growing.Grow(end);
            return true;
          };
          EXPECT_EQ(trace(growing, c.bytes, grow), want);
        }
      }
    }
  }
}

// What a listing makes of each break: the errors it ends silently on, and those it says.
TEST(RecordReaderTest, BreaksAsErrors) {
  const std::string header = ExampleHeaderBlock();
  const struct {
    const char* what;
    std::string bytes;
    RunEnd kind;
    const char* err;
    MemFileOptions fileOptions = {};
  } cases[] = {
      {"the end", header + Record("a"), RunEnd::Clean, "EOF"},
      {"a prefix cut short", header + "~\0\0"s, RunEnd::TornTail, "unexpected EOF"},
      {"a payload cut short", header + Record("abc").substr(0, 8), RunEnd::TornTail, "unexpected EOF"},
      {"a wrong end marker", header + "~\0\0\0\x01Xz"s, RunEnd::Damaged, "unexpected EOF"},
      {"zeros", header + std::string(10, '\0'), RunEnd::Damaged, "unexpected EOF"},
      {"size bytes cut off above the limit", header + "~\xff\xff", RunEnd::Damaged, "unexpected EOF"},
      {"a size above the limit", header + "~\xff\xff\xff\xff~abc", RunEnd::Damaged,
       "size 4294967295 exceeds the limit 10485760: invalid message size"},
      {"a failed read",
       header + Record("abc"),
       RunEnd::ReadError,
       "read /q/s.d.m.1.log: input/output error",
       {.failReadAt = dataStart + 3, .readErrno = EIO}},
  };
  for (const auto& c : cases) {
    for (const size_t buffer : {size_t{64}, size_t{1} << 20}) {
      MemFileSystem fs;
      std::unique_ptr<File> file = openAtData(fs, c.bytes, c.fileOptions);
      RecordReader reader(*file, dataStart, RecordReader::unknownEnd, {.readBuffer = buffer, .lookPastBreaks = false});
      RecordRef record;
      while (reader.Next(&record) == Status::Record) {
      }
      const Break& b = reader.LastBreak();
      EXPECT_EQ(b.kind, c.kind) << c.what << ": " << RunEndName(b.kind);
      EXPECT_EQ(b.err.Message(), c.err) << c.what;
      EXPECT_EQ(b.err.Is(errInvalidMessageSize), std::string_view(c.err).starts_with("size ")) << c.what;
    }
  }
}

// A file that a writer appends to, read to its end again and again: each record comes once,
// numbered in order, however the writes cut it, and a payload larger than the window that
// the end cuts short is gathered on from where it stopped.
TEST(RecordReaderTest, FollowsAFileAsItGrows) {
  const std::vector<std::string> payloads = {"first", std::string(300, 'x'), "", "last"};
  std::string all;
  for (const std::string& p : payloads) all += Record(p);
  testing::TempDir dir;
  const std::string path = dir.Write("s.d.m.1.log", ExampleHeaderBlock());
  std::unique_ptr<File> file = OSFileSystem().Open(path).Value();
  ASSERT_TRUE(file->Seek(dataStart, Whence::Start).Ok());
  RecordReader reader(*file, dataStart, RecordReader::unknownEnd, {.readBuffer = 64});

  std::vector<std::string> seen;
  RecordRef record;
  for (size_t written = 0; written < all.size();) {
    const size_t piece = std::min<size_t>(all.size() - written, written % 3 == 0 ? 4 : 37);
    std::FILE* writer = std::fopen(path.c_str(), "ab");
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(std::fwrite(all.data() + written, 1, piece, writer), piece);
    ASSERT_EQ(std::fclose(writer), 0);
    written += piece;
    reader.Grow(RecordReader::unknownEnd);
    Status status;
    while ((status = reader.Next(&record)) == Status::Record) {
      EXPECT_EQ(record.number, static_cast<int64_t>(seen.size()) + 1);
      EXPECT_EQ(record.offset, testing::RecordOffset(payloads, seen.size()));
      seen.emplace_back(record.payload.begin(), record.payload.end());
    }
    const bool onBoundary = reader.Offset() == dataStart + static_cast<int64_t>(written);
    EXPECT_EQ(status, onBoundary ? Status::End : Status::TornTail) << written;
    EXPECT_FALSE(reader.Settled());
  }
  EXPECT_EQ(seen, payloads);
}

}  // namespace
}  // namespace kvd
