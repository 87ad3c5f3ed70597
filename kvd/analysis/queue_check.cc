/*
 * Checks a queue file in one pass over its records and judges consumer position files against what
 * that pass found. CheckQueueFile opens the file, gathers the positions and registers their
 * offsets with a locator, which ScanRecords then tells of the record boundaries. AuditPosition
 * compares each position with the finished scan and its located offset, so it has to run after the
 * scan. A failed open or an undecoded header returns early, with no scan and no audits.
 */
#include "kvd/analysis/queue_check.h"

#include <utility>

#include "kvd/base/str_cat.h"

namespace kvd {
namespace {

std::string recordsText(int64_t n) { return n == 1 ? "1 record lies" : StrCat(n, " records lie"); }

}  // namespace

std::string_view PositionKindName(PositionKind kind) {
  switch (kind) {
    case PositionKind::Ok:
      return "ok";
    case PositionKind::Unreadable:
      return "unreadable";
    case PositionKind::PastEnd:
      return "past_end";
    case PositionKind::NotOnBoundary:
      return "not_on_boundary";
    case PositionKind::CountMismatch:
      return "count_mismatch";
  }
  return "";
}

PositionAudit AuditPosition(std::string path, const Result<Position>& read, const ScanResult& scan,
                            const LocatedOffset& located) {
  PositionAudit audit;
  audit.path = std::move(path);
  if (!read.Ok()) {
    audit.kind = PositionKind::Unreadable;
    audit.error = read.Err().Message();
    return audit;
  }
  const Position& position = read.Value();
  audit.position = position;
  const int64_t offset = position.currentOffset;
  // An offset equal to firstRunEnd passes, with a lag of 0.
  if (offset > scan.firstRunEnd) {
    audit.kind = PositionKind::PastEnd;
    audit.error = StrCat("offset ", offset, " is past the end of the intact records at ", scan.firstRunEnd);
    return audit;
  }
  if (!located.onBoundary) {
    audit.kind = PositionKind::NotOnBoundary;
    audit.error = StrCat("offset ", offset, " is not on a record boundary");
    return audit;
  }
  audit.recordsBefore = located.recordsBefore;
  // With 10 records ending at 1000 and offset 700 after 7 of them, the lag is 3 records and 300
  // bytes. It is set before the count is compared, so a CountMismatch carries it too.
  audit.lagRecords = scan.records - located.recordsBefore;
  audit.lagBytes = scan.firstRunEnd - offset;
  if (position.processedEvents != located.recordsBefore) {
    audit.kind = PositionKind::CountMismatch;
    audit.error = StrCat("processed_events ", position.processedEvents, " but ", recordsText(located.recordsBefore),
                         " before offset ", offset);
  }
  return audit;
}

QueueFileCheck CheckQueueFile(FileSystem& fs, const std::string& path, const CheckOptions& options) {
  QueueFileCheck check;
  check.path = path;
  OpenedQueueFile opened = OpenQueueFile(fs, path, HeaderPolicy::Lenient, options.now);
  if (opened.file == nullptr) {
    check.openError = opened.err;
    return check;
  }
  check.file = std::move(opened.file);
  check.size = opened.size;
  check.headerRead = opened.state == OpenedQueueFile::State::Ready || opened.state == OpenedQueueFile::State::Invalid;
  check.headerError = opened.err;
  if (!check.headerRead) return check;
  check.header = HeaderBlock{opened.header, opened.dataStart};
  check.expired = check.header.header.OutdateTime < options.now;

  // The position files are read first so that the one pass over the records can place
  // their offsets.
  std::vector<Result<Position>> read = options.readPositions;
  // A list of another length cannot be paired by index with positionFiles, so it is dropped and
  // the files are read here.
  if (read.size() != options.positionFiles.size()) {
    read.clear();
    read.reserve(options.positionFiles.size());
    for (const std::string& posPath : options.positionFiles) read.push_back(ReadPositionFile(fs, posPath));
  }
  OffsetLocator own;
  OffsetLocator& locator = options.locator != nullptr ? *options.locator : own;
  std::vector<size_t> watched;
  watched.reserve(read.size());
  for (const Result<Position>& position : read) {
    // An unreadable position watches offset 0 as a placeholder, which keeps the two lists in step;
    // AuditPosition returns before it looks at that location.
    watched.push_back(locator.WatchOffset(position.Ok() ? position.Value().currentOffset : 0));
  }
  ScanOptions scanOptions = options.scan;
  scanOptions.boundaries = &locator;
  check.scan = ScanRecords(*check.file, check.header.size, check.size, scanOptions);
  for (size_t i = 0; i < read.size(); ++i) {
    // A caller's locator may hold other watches, so each result is found by its saved index, not
    // by i.
    check.positions.push_back(
        AuditPosition(options.positionFiles[i], read[i], *check.scan, locator.Located()[watched[i]]));
  }
  return check;
}

}  // namespace kvd
