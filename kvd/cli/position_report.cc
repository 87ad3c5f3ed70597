#include "kvd/cli/position_report.h"

#include <cstdint>
#include <optional>

#include "kvd/json/members.h"

namespace kvd::cli {

std::string_view PositionVerdictWords(PositionKind kind) {
  switch (kind) {
    case PositionKind::Ok:
      return "ok";
    case PositionKind::Unreadable:
      return "UNREADABLE";
    case PositionKind::PastEnd:
      return "PAST END";
    case PositionKind::NotOnBoundary:
      return "NOT ON BOUNDARY";
    case PositionKind::CountMismatch:
      return "COUNT MISMATCH";
  }
  return "";
}

void WritePositionAuditMembers(json::StreamWriter& w, const PositionAudit& audit) {
  using json::NumberMember;
  using json::TextMember;
  const bool measured = audit.kind == PositionKind::Ok || audit.kind == PositionKind::CountMismatch;
  const auto ifMeasured = [measured](int64_t value) { return measured ? std::optional<int64_t>(value) : std::nullopt; };
  TextMember(w, "kind", PositionKindName(audit.kind));
  TextMember(w, "error", audit.error.empty() ? std::nullopt : std::optional<std::string_view>(audit.error));
  NumberMember(w, "offset", audit.position ? std::optional<int64_t>(audit.position->currentOffset) : std::nullopt);
  NumberMember(w, "processed_events",
               audit.position ? std::optional<int64_t>(audit.position->processedEvents) : std::nullopt);
  NumberMember(w, "records_before", ifMeasured(audit.recordsBefore));
  NumberMember(w, "lag_records", ifMeasured(audit.lagRecords));
  NumberMember(w, "lag_bytes", ifMeasured(audit.lagBytes));
}

}  // namespace kvd::cli
