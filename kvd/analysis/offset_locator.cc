#include "kvd/analysis/offset_locator.h"

#include <algorithm>

namespace kvd {

OffsetLocator::OffsetLocator(const std::vector<int64_t>& offsets) : located_(offsets.size()), order_(offsets.size()) {
  for (size_t i = 0; i < offsets.size(); ++i) {
    located_[i].offset = offsets[i];
    order_[i] = i;
  }
  std::stable_sort(order_.begin(), order_.end(), [&](size_t a, size_t b) { return offsets[a] < offsets[b]; });
}

size_t OffsetLocator::WatchOffset(int64_t offset) {
  const size_t index = located_.size();
  located_.emplace_back().offset = offset;
  const auto at = std::upper_bound(order_.begin(), order_.end(), offset,
                                   [this](int64_t o, size_t i) { return o < located_[i].offset; });
  order_.insert(at, index);
  return index;
}

size_t OffsetLocator::WatchNumber(int64_t number) {
  // Records are numbered from 1: no other number is looked for.
  numbers_.push_back(WatchedNumber{std::max<int64_t>(number, 0), std::nullopt});
  if (number > 0) ++pendingNumbers_;
  return numbers_.size() - 1;
}

size_t OffsetLocator::WatchShift(size_t offsetIndex, int64_t k) {
  numbers_.push_back(WatchedNumber{});
  shifts_.push_back(Shift{offsetIndex, k, numbers_.size() - 1});
  return numbers_.size() - 1;
}

int64_t OffsetLocator::Watched() const {
  // A number is told only by the record that has it, so every record is asked about.
  if (pendingNumbers_ > 0) return INT64_MIN;
  return next_ < order_.size() ? located_[order_[next_]].offset : INT64_MAX;
}

void OffsetLocator::Gap(int64_t boundary, int64_t recordsBefore, int64_t following) {
  for (; next_ < order_.size(); ++next_) {
    const size_t index = order_[next_];
    LocatedOffset& l = located_[index];
    if (following != INT64_MAX && l.offset >= following) break;
    place(l, boundary, recordsBefore, following);
    if (!l.onBoundary || !l.record) continue;
    for (const Shift& shift : shifts_) {
      // A shift past every record a file can hold is never found, and must not overflow.
      if (shift.offsetIndex != index || shift.k < 1 || shift.k > INT64_MAX - 1 - l.record->number) continue;
      numbers_[shift.numberIndex].number = l.record->number + shift.k;
      ++pendingNumbers_;
    }
  }
  if (pendingNumbers_ == 0) return;
  // Past the last boundary no record is left to find.
  if (following == INT64_MAX) {
    pendingNumbers_ = 0;
    return;
  }
  for (WatchedNumber& n : numbers_) {
    if (n.number == recordsBefore + 1 && !n.found) {
      n.found = RecordSpan{n.number, boundary, following - boundary};
      --pendingNumbers_;
    }
  }
}

void OffsetLocator::place(LocatedOffset& l, int64_t boundary, int64_t recordsBefore, int64_t following) {
  l.onBoundary = l.offset == boundary;
  if (l.offset < boundary) {
    // Only an offset in the header block lies before a boundary it is told of.
    l.recordsBefore = 0;
    l.boundaryAfter = boundary;
    return;
  }
  l.recordsBefore = recordsBefore;
  l.boundaryBefore = boundary;
  if (following == INT64_MAX) {
    l.boundaryAfter = l.onBoundary ? boundary : -1;
    return;
  }
  l.boundaryAfter = l.onBoundary ? boundary : following;
  l.record = RecordSpan{recordsBefore + 1, boundary, following - boundary};
}

}  // namespace kvd
