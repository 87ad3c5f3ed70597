#include "kvd/analysis/queue_check.h"

#include <algorithm>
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

OffsetLocator::OffsetLocator(const std::vector<int64_t>& offsets) : located_(offsets.size()), order_(offsets.size()) {
  for (size_t i = 0; i < offsets.size(); ++i) {
    located_[i].offset = offsets[i];
    order_[i] = i;
  }
  std::stable_sort(order_.begin(), order_.end(), [&](size_t a, size_t b) { return offsets[a] < offsets[b]; });
}

int64_t OffsetLocator::Watched() const { return next_ < order_.size() ? located_[order_[next_]].offset : INT64_MAX; }

void OffsetLocator::Gap(int64_t boundary, int64_t recordsBefore, int64_t following) {
  for (; next_ < order_.size(); ++next_) {
    LocatedOffset& l = located_[order_[next_]];
    if (following != INT64_MAX && l.offset >= following) return;
    // Only an offset before the records lies before the first boundary.
    l.onBoundary = l.offset == boundary;
    l.recordsBefore = l.offset < boundary ? 0 : recordsBefore;
  }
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
  std::vector<Result<Position>> positions;
  std::vector<int64_t> offsets;
  positions.reserve(options.positionFiles.size());
  for (const std::string& posPath : options.positionFiles) {
    positions.push_back(ReadPositionFile(fs, posPath));
    offsets.push_back(positions.back().Ok() ? positions.back().Value().currentOffset : 0);
  }
  OffsetLocator locator(offsets);
  ScanOptions scanOptions = options.scan;
  scanOptions.boundaries = &locator;
  check.scan = ScanRecords(*check.file, check.header.size, check.size, scanOptions);
  for (size_t i = 0; i < positions.size(); ++i) {
    check.positions.push_back(AuditPosition(options.positionFiles[i], positions[i], *check.scan, locator.Located()[i]));
  }
  return check;
}

}  // namespace kvd
