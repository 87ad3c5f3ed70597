// The record reader and the check of a whole queue file built on it, from bytes in memory.
// Whatever the bytes: the first run is exactly what a record-by-record read lists, the
// runs and breaks account for every byte between them, the counts agree with each other,
// payloads and context are the file's own bytes, offsets are placed on the boundaries the
// record-by-record read finds, a record that runs past the end is a torn tail that tells
// the records its would-be payload frames up to the end, and a tiny window over a file
// that hands out its bytes in pieces gives the same result. The reader, fed the data in
// pieces as a growing file gives them, hands out the records and stops where one read of
// the whole does, however it judges breaks; and an end it has to find for itself is where
// the file ends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "kvd/analysis/queue_check.h"
#include "kvd/analysis/scan.h"
#include "kvd/base/str_cat.h"
#include "kvd/format/record_io.h"
#include "kvd/format/record_reader.h"
#include "kvd/testing/mem_file_system.h"
#include "kvd/testing/queue_file.h"

namespace {

using kvd::Break;
using kvd::RunEnd;
using kvd::ScanResult;
using kvd::StrAppend;
using kvd::fuzzing::Fail;

const std::string queuePath = "/q/s.d.m.1.log";
const std::string posPath = "/q/s.d.m.1.pos";

void require(bool holds, std::string_view what) {
  if (!holds) Fail(what);
}

// Everything a scan reports, as text, to compare two scans by.
std::string summary(const kvd::QueueFileCheck& check) {
  std::string out =
      kvd::StrCat(check.openError.Message(), "|", check.headerRead, "|", check.headerError.Message(), "|", check.size);
  if (!check.scan) return out;
  const ScanResult& r = *check.scan;
  StrAppend(&out, "|", r.records, " ", r.payloadBytes, " ", r.firstRunEnd, " ", kvd::RunEndName(r.endKind), " ",
            r.breakCount, " ", r.recoveredRecords, " ", r.recoveredPayloadBytes, " ", r.readError.Message());
  for (const Break& b : r.breaks) {
    StrAppend(&out, "|", b.offset, " ", b.record, " ", kvd::RunEndName(b.kind), " ", b.expected, " ", b.found, " ",
              b.resyncOffset.value_or(-1), " ", b.skippedBytes, " ", b.recordsAfter, " ", b.payloadBytesAfter, " ",
              b.contextOffset, " ",
              std::string_view(reinterpret_cast<const char*>(b.context.data()), b.context.size()));
  }
  for (const kvd::PositionAudit& a : check.positions) {
    StrAppend(&out, "|", kvd::PositionKindName(a.kind), " ", a.error, " ", a.recordsBefore, " ", a.lagRecords, " ",
              a.lagBytes);
  }
  return out;
}

// The ends of the records a listing reads one by one from the end of the header block,
// that position included: the first run's boundaries, by the reader kvd-dump uses.
std::vector<int64_t> listedBoundaries(kvd::testing::MemFileSystem& fs, int64_t dataStart) {
  std::unique_ptr<kvd::File> file = fs.Open(queuePath).Value();
  if (!file->Seek(dataStart, kvd::Whence::Start).Ok()) Fail("cannot seek in memory");
  std::vector<int64_t> boundaries = {dataStart};
  std::vector<uint8_t> prefix(kvd::FqueuePrefixSize);
  std::vector<uint8_t> payload;
  for (;;) {
    kvd::RecordRead record = kvd::ReadFqueueData(*file, prefix, std::move(payload));
    if (!record.err.Ok()) return boundaries;
    boundaries.push_back(boundaries.back() + record.consumed);
    payload = std::move(record.payload);
  }
}

// Where an offset stands among the boundaries: on one or not, and the records before it.
std::pair<bool, int64_t> placeAmong(const std::vector<int64_t>& boundaries, int64_t offset) {
  const auto upTo = std::upper_bound(boundaries.begin(), boundaries.end(), offset);
  const bool onBoundary = upTo != boundaries.begin() && *(upTo - 1) == offset;
  return {onBoundary, upTo == boundaries.begin() ? 0 : upTo - boundaries.begin() - 1};
}

// Offsets every few bytes in and around the file, placed by one scan.
void checkLocating(kvd::testing::MemFileSystem& fs, const ScanResult& r, const std::vector<int64_t>& boundaries) {
  std::vector<int64_t> offsets;
  for (int64_t offset = -1; offset <= r.end + 1; offset += 5) offsets.push_back(offset);
  kvd::OffsetLocator locator(offsets);
  kvd::ScanOptions options;
  options.boundaries = &locator;
  std::unique_ptr<kvd::File> file = fs.Open(queuePath).Value();
  const ScanResult again = kvd::ScanRecords(*file, r.dataStart, r.end, options);
  require(again.records == r.records, "a scan that locates offsets finds other records");
  require(locator.Located().size() == offsets.size(), "an offset not located");
  for (const kvd::LocatedOffset& l : locator.Located()) {
    require(placeAmong(boundaries, l.offset) == std::make_pair(l.onBoundary, l.recordsBefore),
            "an offset placed wrongly");
  }
}

// The records a reader hands out up to the first stop that `grow` does not move it past,
// and that stop, as text; the records must be the file's.
std::string trace(kvd::RecordReader& reader, std::string_view bytes, const std::function<bool()>& grow = {}) {
  std::string out;
  int64_t lastNumber = 0;
  kvd::RecordRef record;
  for (;;) {
    const kvd::RecordReader::Status status = reader.Next(&record);
    if (status == kvd::RecordReader::Status::Record) {
      require(record.number == ++lastNumber, "records numbered out of order");
      const std::string_view payload(reinterpret_cast<const char*>(record.payload.data()), record.payload.size());
      require(record.consumed == kvd::FqueuePrefixSize + static_cast<int64_t>(payload.size()) &&
                  bytes.substr(static_cast<size_t>(record.offset + kvd::FqueuePrefixSize), payload.size()) == payload,
              "a record handed out that is not the file's");
      StrAppend(&out, record.offset, "+", record.consumed, " ");
      continue;
    }
    if (grow && grow()) continue;
    // What a stop says of the bytes past it depends on where the end stood when it was met.
    const Break& b = reader.LastBreak();
    StrAppend(&out, kvd::RunEndName(b.kind), " ", b.offset, " ", b.record, " ", b.expected, " ", b.found, " ",
              b.err.Message());
    return out;
  }
}

// The data after the header block fed to the reader as a growing file gives it, in pieces
// of 1 to 16 bytes that the bytes themselves choose, against one read of it all; and an
// end found where the file ends against the end known ahead.
void checkReader(kvd::testing::MemFileSystem& fs, std::string_view bytes, int64_t dataStart) {
  const auto size = static_cast<int64_t>(bytes.size());
  const auto opened = [&] {
    std::unique_ptr<kvd::File> file = fs.Open(queuePath).Value();
    if (!file->Seek(dataStart, kvd::Whence::Start).Ok()) Fail("cannot seek in memory");
    return file;
  };
  for (const bool lookPast : {true, false}) {
    const kvd::RecordReaderOptions options{.readBuffer = 64 + bytes.size() % 61, .lookPastBreaks = lookPast};
    std::unique_ptr<kvd::File> wholeFile = opened();
    kvd::RecordReader whole(*wholeFile, dataStart, size, options);
    const std::string want = trace(whole, bytes);

    std::unique_ptr<kvd::File> growingFile = opened();
    int64_t end = dataStart;
    kvd::RecordReader growing(*growingFile, dataStart, end, options);
    const auto grow = [&] {
      if (end == size) return false;
      end = std::min(size, end + 1 + static_cast<uint8_t>(bytes[static_cast<size_t>(end)]) % 16);
      growing.Grow(end);
      return true;
    };
    require(trace(growing, bytes, grow) == want, "a reader fed in pieces differs from one whole read");
    if (lookPast) continue;

    std::unique_ptr<kvd::File> unknownFile = opened();
    kvd::RecordReader unknown(*unknownFile, dataStart, kvd::RecordReader::unknownEnd, options);
    require(trace(unknown, bytes) == want, "a reader that finds the end differs from one told it");
  }
}

bool validAt(std::string_view bytes, int64_t at) {
  return at + kvd::FqueuePrefixSize <= static_cast<int64_t>(bytes.size()) &&
         kvd::ValidRecordPrefix(reinterpret_cast<const uint8_t*>(bytes.data()) + at);
}

// The first offset in the would-be payload of the record at `at` from which valid records
// follow one another exactly up to the end, and how many: every offset tried in turn.
std::pair<std::optional<int64_t>, int64_t> framedUpToEnd(std::string_view bytes, int64_t at) {
  const auto end = static_cast<int64_t>(bytes.size());
  for (int64_t first = at + kvd::FqueuePrefixSize; first < end; ++first) {
    int64_t records = 0;
    int64_t next = first;
    while (validAt(bytes, next)) {
      const int64_t after =
          next + kvd::FqueuePrefixSize + kvd::RecordPayloadSize(reinterpret_cast<const uint8_t*>(bytes.data()) + next);
      if (after > end) break;
      next = after;
      ++records;
    }
    if (next == end && records > 0) return {first, records};
  }
  return {std::nullopt, 0};
}

void checkBreaks(const ScanResult& r, std::string_view bytes) {
  require(r.breakCount == static_cast<int64_t>(r.breaks.size()), "breaks counted but not kept in a small file");
  require((r.endKind == RunEnd::Clean) == r.breaks.empty(), "a clean first run with breaks, or the reverse");
  if (r.breaks.empty()) {
    require(r.firstRunEnd == r.end, "a clean first run that stops before the end");
    require(r.recoveredRecords == 0 && r.readError.Ok(), "recovered records or a read error without a break");
    return;
  }
  require(r.breaks.front().offset == r.firstRunEnd && r.breaks.front().kind == r.endKind,
          "the first break is not where and how the first run ends");
  int64_t recovered = 0;
  int64_t recoveredBytes = 0;
  int64_t recordsSoFar = r.records;
  for (size_t i = 0; i < r.breaks.size(); ++i) {
    const Break& b = r.breaks[i];
    const bool last = i + 1 == r.breaks.size();
    require(b.offset >= r.dataStart && b.offset < r.end, "a break outside the data");
    require(b.record == recordsSoFar + 1, "a break's record number does not follow the records before it");
    const auto contextFrom = static_cast<size_t>(b.contextOffset);
    require(
        b.context.empty() || bytes.substr(contextFrom, b.context.size()) ==
                                 std::string_view(reinterpret_cast<const char*>(b.context.data()), b.context.size()),
        "context that is not the file's bytes");
    if (b.kind != RunEnd::ReadError) {
      require(b.contextOffset == std::max<int64_t>(0, b.offset - 32) &&
                  static_cast<int64_t>(b.context.size()) == std::min(r.end, b.offset + 33) - b.contextOffset,
              "context of the wrong extent");
    }
    const std::string_view rest = bytes.substr(static_cast<size_t>(b.offset));
    const bool allZero = rest.find_first_not_of('\0') == std::string_view::npos;
    require((b.kind == RunEnd::ZeroTail) == (allZero && b.kind != RunEnd::ReadError), "zero tail misjudged");
    if (b.kind == RunEnd::TornTail) {
      require(rest.front() == '~', "a torn tail that does not start with a marker");
      require(framedUpToEnd(bytes, b.offset) == std::make_pair(b.framedOffset, b.framedRecords),
              "the records a torn tail frames miscounted");
    } else {
      require(!b.framedOffset && b.framedRecords == 0, "records framed outside a torn tail");
    }
    // A whole valid prefix whose record the end cuts short is a torn tail, whatever follows.
    if (validAt(bytes, b.offset) && b.kind != RunEnd::ReadError) {
      require(b.kind == RunEnd::TornTail, "a record that runs past the end is not a torn tail");
    }

    const bool resumable = b.kind == RunEnd::Damaged || (b.kind == RunEnd::ReadError && b.unreadableBytes > 0);
    if (!resumable) {
      require(last, "a break that ends the data is followed by another");
      require(!b.resyncOffset && b.skippedBytes == r.end - b.offset, "a final break that does not skip to the end");
      require((b.kind == RunEnd::ReadError) == !r.readError.Ok(),
              "a read error break without the error, or the reverse");
      continue;
    }
    if (!b.resyncOffset) {
      const bool readFailed = !last && r.breaks[i + 1].kind == RunEnd::ReadError;
      require(last || readFailed, "damage without resync is followed by more than a read error");
      require(b.skippedBytes == (readFailed ? r.breaks[i + 1].offset : r.end) - b.offset,
              "damage without resync skips the wrong bytes");
      continue;
    }
    require(*b.resyncOffset > b.offset && b.skippedBytes == *b.resyncOffset - b.offset, "a resync that skips wrongly");
    const int64_t runEnd = *b.resyncOffset + kvd::FqueuePrefixSize * b.recordsAfter + b.payloadBytesAfter;
    require(runEnd == (last ? r.end : r.breaks[i + 1].offset), "a recovered run does not reach the next break");
    recovered += b.recordsAfter;
    recoveredBytes += b.payloadBytesAfter;
    recordsSoFar += b.recordsAfter;
  }
  require(recovered == r.recoveredRecords && recoveredBytes == r.recoveredPayloadBytes,
          "recovered totals differ from the runs after the breaks");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  kvd::testing::MemFileSystem fs;
  fs.AddFile(queuePath, bytes);
  // A position somewhere in or near the file, with a count that is right only sometimes.
  const int64_t posOffset = static_cast<int64_t>((size * 7919) % (size + 2)) - 1;
  fs.AddFile(posPath, kvd::testing::PositionFile(posOffset, static_cast<uint32_t>(size % 3)));

  kvd::CheckOptions options;
  options.now = 1700000000;
  options.positionFiles = {posPath};
  const kvd::QueueFileCheck check = kvd::CheckQueueFile(fs, queuePath, options);
  // Only the queue file stays open, held by the check.
  require(fs.OpenFiles() == (check.file != nullptr ? 1 : 0), "a file left open");
  require(check.openError.Ok(), "a file in memory that cannot be opened");
  require(check.headerRead == check.scan.has_value(), "a scan without a header, or the reverse");
  if (!check.scan) return 0;
  const ScanResult& r = *check.scan;
  require(r.dataStart == check.header.size && r.end == static_cast<int64_t>(size), "the scan's bounds");

  // What a listing shows, and where its records end.
  const std::vector<int64_t> boundaries = listedBoundaries(fs, r.dataStart);
  require(r.records == static_cast<int64_t>(boundaries.size()) - 1, "records differ from the listing's count");
  require(r.firstRunEnd == boundaries.back(), "the first run ends elsewhere than the listing");
  require(r.firstRunEnd - r.dataStart == kvd::FqueuePrefixSize * r.records + r.payloadBytes,
          "the first run's bytes do not add up");
  checkLocating(fs, r, boundaries);
  checkBreaks(r, bytes);
  const kvd::PositionAudit& audit = check.positions.at(0);
  const auto [onBoundary, before] = placeAmong(boundaries, posOffset);
  const bool agrees = posOffset <= r.firstRunEnd && onBoundary && before == static_cast<int64_t>(size % 3);
  require((audit.kind == kvd::PositionKind::Ok) == agrees, "a position judged against what was found");

  // A small window over a file that hands out a few bytes at a time, delivering payloads:
  // the same result, and payloads that are the file's bytes.
  kvd::testing::MemFileSystem pieces;
  pieces.AddFile(queuePath, bytes, {.maxRead = 1 + size % 7});
  pieces.AddFile(posPath, kvd::testing::PositionFile(posOffset, static_cast<uint32_t>(size % 3)));
  kvd::CheckOptions small = options;
  small.scan.readBuffer = 64 + size % 61;
  int64_t delivered = 0;
  int64_t deliveredFirst = 0;
  small.scan.onRecord = [&](const kvd::ScannedRecord& record) {
    require(record.number == ++delivered, "records delivered out of order");
    deliveredFirst += record.firstRun;
    const std::string_view payload(reinterpret_cast<const char*>(record.payload.data()), record.payload.size());
    require(bytes.substr(static_cast<size_t>(record.offset) + kvd::FqueuePrefixSize, payload.size()) == payload,
            "a delivered payload that is not the file's bytes");
  };
  const kvd::QueueFileCheck again = kvd::CheckQueueFile(pieces, queuePath, small);
  require(summary(again) == summary(check), "a small window changes the result");
  require(delivered == r.records + r.recoveredRecords && deliveredFirst == r.records,
          "delivered records differ from the counts");

  checkReader(fs, bytes, r.dataStart);
  return 0;
}
