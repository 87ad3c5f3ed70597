#include "kvd/check/report.h"

#include <algorithm>

#include "kvd/analysis/queue_backlog.h"

namespace kvd::check {

int FileStatus(const QueueFileCheck& check, bool laterFile) {
  if (!check.openError.Ok() || !check.headerError.Ok() || !check.scan) return statusDamage;
  int status = statusClean;
  for (const PositionAudit& audit : check.positions) {
    if (audit.kind != PositionKind::Ok) status = statusPosition;
  }
  const ScanResult& scan = *check.scan;
  // Breaks past the detailed ones count too: a read error or damage there would otherwise
  // pass for a tail. Every break but the last is damage or a read error, since only those
  // let a scan go on.
  if (scan.breakCount > 1 || AbandonedTail(scan, laterFile) != nullptr) return statusDamage;
  for (const Break& b : scan.breaks) {
    if (b.kind == RunEnd::Damaged || b.kind == RunEnd::ReadError) return statusDamage;
    status = std::max(status, statusTail);
  }
  return status;
}

const Break* AbandonedTailOf(const FileReport& report) {
  return report.check.scan ? AbandonedTail(*report.check.scan, report.laterFile) : nullptr;
}

}  // namespace kvd::check
