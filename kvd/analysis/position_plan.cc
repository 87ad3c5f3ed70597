/*
 * Plans a move in one pass over the records where it can. PlanPosition registers the current
 * offset and the target with one OffsetLocator, and the scan inside CheckQueueFile fills them in,
 * so watches are made before that call and answers read after it. An Offset target is judged by
 * offsetRefusal; the other kinds become a record count in resolveCount and then a place in
 * boundary. What is accepted goes through finishPlan, which derives the new position and its lag,
 * while a refusal is returned as a plan with its refusal text set.
 */
#include "kvd/analysis/position_plan.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "kvd/base/str_cat.h"

namespace kvd {
namespace {

// Marks a watch that was not made; 0 cannot, being the index of the first watch.
constexpr size_t none = SIZE_MAX;

std::string recordsText(int64_t n) { return n == 1 ? "1 record" : StrCat(n, " records"); }
std::string recordsLie(int64_t n) { return n == 1 ? "1 record lies" : StrCat(n, " records lie"); }

// Whether the current offset can serve as a starting point: a wrong count leaves the offset itself
// good.
bool measured(const PositionAudit& audit) {
  return audit.kind == PositionKind::Ok || audit.kind == PositionKind::CountMismatch;
}

// Why `offset` is no boundary of the first run; empty when it is one.
std::string offsetRefusal(const PlacedOffset& p, const ScanResult& scan) {
  // The order matters: the last return reads p.record, which the locator leaves empty for an
  // offset in the header block or past the end. The two range checks rule those out first.
  if (p.onBoundary) return "";
  if (p.offset < scan.dataStart) {
    return StrCat("offset ", p.offset, " lies before the end of the header block at ", scan.dataStart);
  }
  if (p.offset > scan.firstRunEnd) {
    return StrCat("offset ", p.offset, " lies past the end of the intact records at ", scan.firstRunEnd);
  }
  return StrCat("offset ", p.offset, " lies inside record #", p.record->number, " at offset ", p.record->offset);
}

// The boundary with `t` of the first run's records before it; `record` is record t+1.
PlacedOffset boundary(int64_t t, const std::optional<RecordSpan>& record, const ScanResult& scan) {
  PlacedOffset p;
  // The end has no record after it, so its offset comes from the scan. For any smaller t the
  // record must be set, as it is dereferenced here.
  p.offset = t == scan.records ? scan.firstRunEnd : record->offset;
  p.onBoundary = true;
  p.recordsBefore = t;
  p.boundaryBefore = p.boundaryAfter = p.offset;
  if (t < scan.records) p.record = record;
  return p;
}

// A refusal whose nearest boundaries are `before` and `after`.
PositionPlan refuse(std::string why, int64_t before, int64_t after) {
  // Position, lag and skipped keep their defaults, so refusal has to be looked at before them.
  PositionPlan plan;
  plan.refusal = std::move(why);
  plan.to.boundaryBefore = before;
  plan.to.boundaryAfter = after;
  return plan;
}

// What a target names, as the count of the first run's records before it, and why not
// when it names none.
struct Resolved {
  int64_t t = 0;
  std::optional<PositionPlan> refused;
};

// Returns straight from the switch for every kind but Shift, which needs the current position and
// goes on below it. Offset targets are dealt with in PlanPosition before this is called.
Resolved resolveCount(const PlanRequest& request, const ScanResult& scan, const PositionAudit& audit,
                      const std::optional<PlacedOffset>& current) {
  const int64_t value = request.target.value;
  switch (request.target.kind) {
    case PositionTarget::Kind::Start:
      return {0, {}};
    case PositionTarget::Kind::End:
      return {scan.records, {}};
    // With 5 records, record 1 gives t = 0, record 6 gives t = 5, which is the end, and record 7
    // is refused.
    case PositionTarget::Kind::Record:
      if (value < 1) return {0, refuse("records are numbered from 1", -1, scan.dataStart)};
      if (value > scan.records + 1) {
        return {0, refuse(StrCat("record ", value, " is past the end: the first run holds ", recordsText(scan.records),
                                 ", and record ", scan.records + 1, " stands for its end"),
                          scan.firstRunEnd, -1)};
      }
      return {value - 1, {}};
    case PositionTarget::Kind::Shift:
      break;
    case PositionTarget::Kind::Offset:
      return {};
  }
  if (!current) return {0, refuse(StrCat("there is no position to move from: ", audit.error), -1, -1)};
  // Inside a record, recordsBefore counts just the whole records before the offset, so a shift
  // from there would have no exact start.
  if (!measured(audit)) {
    return {0, refuse(StrCat("a move by records needs a position on a record boundary: ", audit.error),
                      current->boundaryBefore, current->boundaryAfter)};
  }
  // Compared before adding, so that no K overflows.
  if (value > scan.records - current->recordsBefore) {
    return {0, refuse(StrCat(recordsText(value), " on from record ", current->recordsBefore + 1,
                             " is past the end: ", recordsLie(scan.records - current->recordsBefore), " after it"),
                      scan.firstRunEnd, -1)};
  }
  if (value < -current->recordsBefore) {
    return {0, refuse(StrCat(recordsText(-value), " back from offset ", current->offset,
                             " is before the first record: ", recordsLie(current->recordsBefore), " before it"),
                      -1, scan.dataStart)};
  }
  // With 4 of 10 records before the current position, a shift of 6 gives t = 10, the end, and -4
  // gives t = 0; 7 and -5 were refused above.
  const int64_t t = current->recordsBefore + value;
  return {t, {}};
}

// The record that stands after `t` records, from the file's records again: a target before
// the current position, which the first pass went by before it knew where it was.
std::optional<RecordSpan> findAgain(File& file, const ScanResult& scan, int64_t number) {
  // A fresh locator, since the first one has already been taken past these boundaries.
  OffsetLocator locator;
  const size_t index = locator.WatchNumber(number);
  ScanOptions options;
  options.boundaries = &locator;
  // Nothing after the record is wanted.
  options.stopOncePlaced = true;
  (void)ScanRecords(file, scan.dataStart, scan.end, options);
  // Returned by value: the reference Number gives points into the local locator.
  return locator.Number(index);
}

PositionPlan finishPlan(PositionPlan plan, const PlanRequest& request, const ScanResult& scan,
                        const PositionAudit& audit, const std::optional<PlacedOffset>& current) {
  const PlacedOffset& to = plan.to;
  // Without a given count, the records before the target must fit the 32-bit field: 4294967296
  // would be cast to 0.
  if (!request.events && to.recordsBefore > UINT32_MAX) {
    return refuse(StrCat(recordsLie(to.recordsBefore), " before offset ", to.offset,
                         ", more than processed_events holds: give the count"),
                  to.boundaryBefore, to.boundaryAfter);
  }
  plan.position.currentOffset = to.offset;
  // value_or evaluates the cast even when a count is given; the result is then discarded.
  plan.position.processedEvents = request.events.value_or(static_cast<uint32_t>(to.recordsBefore));
  // From 7 records before to 4 gives -3, three records to replay.
  if (current && measured(audit) && to.onBoundary) plan.skipped = to.recordsBefore - current->recordsBefore;
  // An unchecked target off a boundary leaves both lags at 0, which there does not mean that
  // nothing is left to read.
  if (to.onBoundary) {
    plan.lagRecords = scan.records - to.recordsBefore;
    plan.lagBytes = scan.firstRunEnd - to.offset;
  }
  plan.undoUnchecked = !measured(audit);
  return plan;
}

}  // namespace

PositionReport PlanPosition(FileSystem& fs, const std::string& queuePath, const std::string& positionPath,
                            const std::optional<PlanRequest>& request, int64_t now) {
  PositionReport report;
  // Read here, once, so that the one pass over the records can place its offset and the
  // check audits what was read.
  const Result<Position> read = ReadPositionFile(fs, positionPath);
  OffsetLocator locator;
  size_t currentIndex = none;
  size_t targetIndex = none;
  size_t numberIndex = none;
  if (read.Ok()) currentIndex = locator.WatchOffset(read.Value().currentOffset);
  if (request) {
    const PositionTarget& target = request->target;
    if (target.kind == PositionTarget::Kind::Offset) targetIndex = locator.WatchOffset(target.value);
    // Start needs the span of record 1 for its offset. End needs no watch, as the scan result
    // gives its place.
    if (target.kind == PositionTarget::Kind::Start) numberIndex = locator.WatchNumber(1);
    if (target.kind == PositionTarget::Kind::Record) numberIndex = locator.WatchNumber(target.value);
    // The locator follows shifts of 1 or more; for zero or negative ones the number stays unfound
    // and findAgain looks it up later.
    if (target.kind == PositionTarget::Kind::Shift && currentIndex != none) {
      numberIndex = locator.WatchShift(currentIndex, target.value);
    }
  }

  CheckOptions options;
  options.positionFiles = {positionPath};
  options.readPositions = {read};
  options.locator = &locator;
  options.now = now;
  report.check = CheckQueueFile(fs, queuePath, options);
  // Without a scan nothing was placed, so current and plan stay empty and the check alone tells
  // why.
  if (!report.check.scan) return report;
  const ScanResult& scan = *report.check.scan;
  if (currentIndex != none) report.current = locator.Located()[currentIndex];
  if (!request) return report;

  // Relies on the single entry in positionFiles and on the scan having run; Audit gives null when
  // there are no positions.
  const PositionAudit& audit = *report.Audit();
  if (request->target.kind == PositionTarget::Kind::Offset) {
    PositionPlan plan;
    plan.to = locator.Located()[targetIndex];
    if (!request->unchecked) {
      if (std::string why = offsetRefusal(plan.to, scan); !why.empty()) {
        plan.refusal = std::move(why);
        report.plan = std::move(plan);
        return report;
      }
    }
    report.plan = finishPlan(std::move(plan), *request, scan, audit, report.current);
    return report;
  }
  const Resolved target = resolveCount(*request, scan, audit, report.current);
  if (target.refused) {
    report.plan = *target.refused;
    return report;
  }
  std::optional<RecordSpan> record;
  // With 9 records before the current position, a shift of -2 gives t = 7: the first pass found no
  // number for it, so record 8 is looked up again.
  if (target.t < scan.records) {
    record = numberIndex != none ? locator.Number(numberIndex) : std::nullopt;
    if (!record) record = findAgain(*report.check.file, scan, target.t + 1);
  }
  PositionPlan plan;
  plan.to = boundary(target.t, record, scan);
  report.plan = finishPlan(std::move(plan), *request, scan, audit, report.current);
  return report;
}

}  // namespace kvd
