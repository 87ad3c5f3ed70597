/*
 * Adds up what a consumer has still to read from facts already gathered by the checks, without
 * touching a file. BacklogFileOf reduces each check to those facts, and ComputeBacklog finds the
 * current file from the back, then sums forward from it. The two tail functions stand apart: one
 * picks out the abandoned tail, the other words it.
 */
#include "kvd/analysis/queue_backlog.h"

#include "kvd/base/str_cat.h"

namespace kvd {

// Without a scan the zeros stay but scanned is false, which keeps an unread file from counting as
// an empty one.
BacklogFile BacklogFileOf(const QueueFileCheck& check, const PositionAudit* audit) {
  BacklogFile f;
  if (check.scan) {
    f.scanned = true;
    f.dataStart = check.scan->dataStart;
    f.firstRunEnd = check.scan->firstRunEnd;
    f.records = check.scan->records;
  }
  if (check.headerRead) f.createdTime = check.header.header.CreatedTime;
  if (audit != nullptr) f.position = *audit;
  return f;
}

QueueBacklog ComputeBacklog(const std::vector<BacklogFile>& files) {
  QueueBacklog b;
  size_t from = 0;
  int64_t records = 0;
  int64_t bytes = 0;
  // Tested before the decrement, so the unsigned index does not wrap and an empty list is skipped.
  for (size_t i = files.size(); i-- > 0;) {
    if (files[i].position) {
      b.current = i;
      break;
    }
  }
  if (b.current) {
    const BacklogFile& f = files[*b.current];
    const PositionAudit& audit = *f.position;
    // A count that disagrees says nothing against the offset, which is all the rule needs.
    if (audit.kind != PositionKind::Ok && audit.kind != PositionKind::CountMismatch) {
      b.unknown = StrCat("the consumer's position ",
                         audit.kind == PositionKind::Unreadable ? "cannot be read" : "disagrees", ": ", audit.error);
      return b;
    }
    records = audit.lagRecords;
    bytes = audit.lagBytes;
    if (records > 0) b.oldest = *b.current;
    from = *b.current + 1;
  }
  // After a lag of 2, later files of 0 and 5 records make 7, the oldest being the current file;
  // with a lag of 0 it is the file of 5.
  for (size_t i = from; i < files.size(); ++i) {
    const BacklogFile& f = files[i];
    if (!f.scanned) {
      b.unknown = "a file still to read could not be read";
      // An earlier file may have set it already; records and bytes are still unset here.
      b.oldest.reset();
      return b;
    }
    records += f.records;
    bytes += f.firstRunEnd - f.dataStart;
    if (!b.oldest && f.records > 0) b.oldest = i;
  }
  b.records = records;
  b.bytes = bytes;
  return b;
}

const Break* AbandonedTail(const ScanResult& scan, bool laterFile) {
  // Only the last break can be a tail, and it is known only when it was kept.
  if (!laterFile || scan.breaks.empty() || scan.breakCount != static_cast<int64_t>(scan.breaks.size())) return nullptr;
  // The result points into scan.breaks, so the scan must outlive it.
  const Break& last = scan.breaks.back();
  return last.kind == RunEnd::TornTail || last.kind == RunEnd::ZeroTail ? &last : nullptr;
}

std::string AbandonedTailWords(const Break& tail) {
  if (tail.kind == RunEnd::ZeroTail) {
    return StrCat("abandoned tail: ", tail.skippedBytes, " bytes of zeros at offset ", tail.offset,
                  " were left when the writer moved on to a later file and will never be a record");
  }
  return StrCat("abandoned tail: the torn record #", tail.record, " at offset ", tail.offset, ", ", tail.skippedBytes,
                " bytes of it there, was left when the writer moved on to a later file and will never be whole");
}

}  // namespace kvd
