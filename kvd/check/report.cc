#include "kvd/check/report.h"

#include <algorithm>

namespace kvd::check {

int FileStatus(const QueueFileCheck& check) {
  if (!check.openError.Ok() || !check.headerError.Ok() || !check.scan) return statusDamage;
  int status = statusClean;
  for (const PositionAudit& audit : check.positions) {
    if (audit.kind != PositionKind::Ok) status = statusPosition;
  }
  const ScanResult& scan = *check.scan;
  // Breaks past the detailed ones count too: a read error or damage there would otherwise
  // pass for a tail. Every break but the last is damage or a read error, since only those
  // let a scan go on.
  if (scan.breakCount > 1) return statusDamage;
  for (const Break& b : scan.breaks) {
    if (b.kind == RunEnd::Damaged || b.kind == RunEnd::ReadError) return statusDamage;
    status = std::max(status, statusTail);
  }
  return status;
}

}  // namespace kvd::check
