// Placeholder until the scan lands: names only, scans that find nothing.
#include "kvd/scan.h"

namespace kvd {

// The switch has no default, so a compiler that warns about unhandled enumerators points at one
// added without a name here. The views are of string literals and stay valid for the whole run.
std::string_view RunEndName(RunEnd end) {
  switch (end) {
    case RunEnd::Clean: return "clean";
    case RunEnd::TornTail: return "torn_tail";
    case RunEnd::ZeroTail: return "zero_tail";
    case RunEnd::Damaged: return "damaged";
    case RunEnd::ReadError: return "read_error";
  }
  // Reached only by a value that matches no case above, such as an integer cast to the enum.
  return "";
}

std::string_view PositionKindName(PositionKind kind) {
  switch (kind) {
    case PositionKind::Ok: return "ok";
    case PositionKind::Unreadable: return "unreadable";
    case PositionKind::PastEnd: return "past_end";
    case PositionKind::NotOnBoundary: return "not_on_boundary";
    case PositionKind::CountMismatch: return "count_mismatch";
  }
  return "";
}

// Reads nothing from the file: the result repeats the two bounds given and otherwise keeps the
// defaults of ScanResult.
ScanResult ScanRecords(File&, int64_t dataStart, int64_t end, const ScanOptions&) {
  ScanResult r;
  r.dataStart = dataStart;
  r.end = end;
  return r;
}

PositionAudit AuditPosition(std::string path, const Result<Position>&, const ScanResult&, const LocatedOffset&) {
  PositionAudit a;
  a.path = std::move(path);
  return a;
}

QueueFileCheck CheckQueueFile(FileSystem&, const std::string& path, const CheckOptions&) {
  QueueFileCheck c;
  c.path = path;
  return c;
}

}  // namespace kvd
