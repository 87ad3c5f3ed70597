// Placing offsets and record numbers among the record boundaries of a queue file's first
// run, the records a listing of the whole file shows, as one scan passes them: the one
// way kvd-check's audit, kvd-pos's planning and kvd-tail's start tell where a position
// stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kvd/analysis/scan.h"

namespace kvd {

// One intact record of the first run.
struct RecordSpan {
  // From 1, as kvd-check and kvd-dump number them.
  int64_t number = 0;
  int64_t offset = 0;
  // With its prefix, as kvd-dump's record line gives it.
  int64_t length = 0;
};

// Where an offset stands among the first run's boundaries: the end of the header block and
// the end of each of its records.
struct LocatedOffset {
  int64_t offset = 0;
  bool onBoundary = false;
  // The first run's records that end at or before the offset.
  int64_t recordsBefore = 0;
  // The nearest boundaries at or before the offset and after it; -1 where there is none
  // (before the header block's end, past the first run's end).
  int64_t boundaryBefore = -1;
  int64_t boundaryAfter = -1;
  // The record that begins at the offset, or that holds it; none at or past the end.
  std::optional<RecordSpan> record;
};

// Places what it is asked to watch as a scan tells it of the first run's boundaries
// (ScanOptions::boundaries), in that one pass over the records, whatever the order of the
// watches. Watching offsets costs the scan one comparison a record; a record number still
// to be found has the scan tell of every record until then. Everything is placed once the
// scan is over, or, with ScanOptions::stopOncePlaced, as soon as it can stop.
class OffsetLocator final : public BoundaryWatcher {
 public:
  OffsetLocator() = default;
  // Watches each of `offsets`, their indexes those of the vector.
  explicit OffsetLocator(const std::vector<int64_t>& offsets);

  // Each gives the index that Located or Number takes; all are made before the scan.
  size_t WatchOffset(int64_t offset);
  // The record numbered `number`, found when it is in the first run.
  size_t WatchNumber(int64_t number);
  // The record `k` (at least 1) on from the one that begins at the offset `offsetIndex`,
  // found when that offset turns out to be the start of a record and the one k on is in
  // the first run.
  size_t WatchShift(size_t offsetIndex, int64_t k);

  int64_t Watched() const override;
  void Gap(int64_t boundary, int64_t recordsBefore, int64_t following) override;

  // One per WatchOffset, in the order of the watches.
  const std::vector<LocatedOffset>& Located() const { return located_; }
  const std::optional<RecordSpan>& Number(size_t index) const { return numbers_[index].found; }

 private:
  struct Shift {
    size_t offsetIndex = 0;
    int64_t k = 0;
    size_t numberIndex = 0;
  };
  struct WatchedNumber {
    // 0 until a shift's offset gives it.
    int64_t number = 0;
    std::optional<RecordSpan> found;
  };

  void place(LocatedOffset& l, int64_t boundary, int64_t recordsBefore, int64_t following);

  std::vector<LocatedOffset> located_;
  // Indexes into located_ in increasing order of their offsets (the earlier watch first
  // among equal ones); those before next_ are placed.
  std::vector<size_t> order_;
  size_t next_ = 0;
  std::vector<WatchedNumber> numbers_;
  std::vector<Shift> shifts_;
  // Numbers that the scan may still pass.
  size_t pendingNumbers_ = 0;
};

}  // namespace kvd
