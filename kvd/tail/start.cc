#include "kvd/tail/start.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "kvd/analysis/offset_locator.h"
#include "kvd/analysis/queue_check.h"
#include "kvd/analysis/scan.h"
#include "kvd/base/str_cat.h"
#include "kvd/cli/quote.h"
#include "kvd/format/position_file.h"
#include "kvd/format/record_reader.h"
#include "kvd/tail/open_file.h"

namespace kvd::tail {
namespace {

using Status = RecordReader::Status;

// Only where the first run ends matters here, which its first break decides whatever its
// kind; so nothing past a break is read, and payloads are not gathered.
RecordReaderOptions countingOptions() {
  RecordReaderOptions options;
  options.lookPastBreaks = false;
  options.contextBytes = 0;
  options.payloads = false;
  return options;
}

// The places of every stride-th record from the first, at most `capacity` of them: when
// they fill up, every other one goes and the stride doubles. So the last N records of any
// run are found again from a kept place at most one stride before them, in fixed memory.
class Places {
 public:
  struct Place {
    int64_t number = 0;
    int64_t offset = 0;
  };

  explicit Places(size_t capacity) : capacity_(capacity) { kept_.reserve(capacity); }

  void Add(int64_t number, int64_t offset) {
    if ((number - 1) % stride_ != 0) return;
    if (kept_.size() == capacity_) {
      for (size_t i = 0; 2 * i < kept_.size(); ++i) kept_[i] = kept_[2 * i];
      kept_.resize((kept_.size() + 1) / 2);
      stride_ *= 2;
      if ((number - 1) % stride_ != 0) return;
    }
    kept_.push_back({number, offset});
  }

  // The last place kept at or before record `number`; the first record's is always kept.
  Place AtOrBefore(int64_t number) const {
    const auto after = std::upper_bound(kept_.begin(), kept_.end(), number,
                                        [](int64_t n, const Place& place) { return n < place.number; });
    return *(after - 1);
  }

 private:
  size_t capacity_;
  int64_t stride_ = 1;
  std::vector<Place> kept_;
};

// 64 KiB of places: the records found again are read a second time, at most 1/2048 of a
// run of a million.
constexpr size_t placesKept = 4096;

// The last `n` records of the first run, and how many records it holds.
struct LastRecords {
  StartPoint point;
  int64_t records = 0;
};

Result<LastRecords> lastRecords(File& file, int64_t dataStart, int64_t size, int64_t n) {
  if (Result<int64_t> moved = file.Seek(dataStart, Whence::Start); !moved.Ok()) return moved.Err();
  RecordReader reader(file, dataStart, size, countingOptions());
  Places places(placesKept);
  const auto keep = [&places](const RecordRef& record) { places.Add(record.number, record.offset); };
  RecordRef record;
  for (;;) {
    reader.VisitBuffered(keep);
    if (reader.Next(&record) != Status::Record) break;
    keep(record);
  }
  // A break, whatever it is, is the reading's to report when it gets there.
  const int64_t records = reader.LastNumber();
  if (n == 0 || records == 0) return LastRecords{{reader.Offset(), records + 1, 0}, records};
  const int64_t first = std::max<int64_t>(1, records - n + 1);
  const Places::Place from = places.AtOrBefore(first);
  return LastRecords{{from.offset, from.number, first - from.number}, records};
}

// Places `offset` among the first run's record boundaries as kvd-check does, reading the
// records only as far as the offset; `what` names the start in the message.
Result<StartPoint> atOffset(File& file, int64_t dataStart, int64_t size, const Result<Position>& position,
                            const std::string& what) {
  if (!position.Ok()) {
    return Error::New(ErrorCategory::Usage, StrCat(what, ": ", cli::QuoteIfNeeded(position.Err().Message())));
  }
  const int64_t offset = position.Value().currentOffset;
  OffsetLocator locator;
  const size_t at = locator.WatchOffset(offset);
  ScanOptions options;
  options.boundaries = &locator;
  options.stopOncePlaced = true;
  options.contextBytes = 0;
  // The first run as far as it was read: it reaches past the offset whenever the offset
  // lies inside it, which is all the audit's words need.
  const ScanResult scan = ScanRecords(file, dataStart, size, options);
  // An offset that the records read did not reach may lie past bytes that cannot be read.
  if (!scan.stopped && scan.endKind == RunEnd::ReadError) return scan.readError;
  const LocatedOffset& located = locator.Located()[at];
  const PositionAudit audit = AuditPosition(what, position, scan, located);
  // A count that disagrees says nothing against the offset, which is all a start needs.
  if (audit.kind != PositionKind::Ok && audit.kind != PositionKind::CountMismatch) {
    return Error::New(ErrorCategory::Usage, StrCat(what, ": ", audit.error));
  }
  return StartPoint{offset, located.recordsBefore + 1, 0};
}

}  // namespace

Result<StartPoint> FindStart(File& file, int64_t dataStart, int64_t size, const Start& start, FileSystem& fs) {
  switch (start.kind) {
    case Start::Kind::Last: {
      Result<LastRecords> last = lastRecords(file, dataStart, size, start.count);
      if (!last.Ok()) return last.Err();
      return last.Value().point;
    }
    case Start::Kind::From:
      return StartPoint{dataStart, 1, start.count - 1};
    case Start::Kind::Position:
      return atOffset(file, dataStart, size, ReadPositionFile(fs, start.pos),
                      StrCat("position file ", cli::QuoteIfNeeded(start.pos)));
    case Start::Kind::Offset:
      break;
  }
  return atOffset(file, dataStart, size, Position{start.count, 0}, StrCat("-offset ", start.count));
}

}  // namespace kvd::tail

namespace kvd::tail {

Result<QueueStart> FindLastInQueue(FileSystem& fs, const std::vector<std::string>& paths, int64_t n, int64_t now,
                                   bool follow) {
  QueueStart found;
  bool have = false;
  int64_t wanted = n;
  for (size_t i = paths.size(); i-- > 0;) {
    OpenedFile opened = OpenQueueFile(fs, paths[i], now);
    if (opened.state == OpenedFile::State::Missing) continue;
    const bool last = i + 1 == paths.size();
    if (opened.state != OpenedFile::State::Ready) {
      // The newest file's header still being written holds no record yet, for a follower.
      if (last && follow && opened.state == OpenedFile::State::Unfinished) {
        found = {i, {}, std::move(opened)};
        have = true;
        continue;
      }
      return opened.err;
    }
    Result<LastRecords> counted = lastRecords(*opened.file, opened.dataStart, opened.size, wanted);
    if (!counted.Ok()) return counted.Err();
    const int64_t records = counted.Value().records;
    // A file that holds none of them starts nothing, unless no file holds any.
    if (records == 0 && have) continue;
    found = {i, counted.Value().point, std::move(opened)};
    have = true;
    if (records >= wanted) break;
    wanted -= records;
  }
  if (!have) return Error::New(ErrorCategory::NotFound, "every file of the queue is gone");
  return found;
}

}  // namespace kvd::tail
