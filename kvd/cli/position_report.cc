/*
 * Puts a PositionAudit into words for the human reports and into members for JSON. Both forms keep
 * one rule: figures that compare the offset with the records appear only for the kinds Ok and
 * CountMismatch, while the offset and processed_events need only that the audit holds a position.
 * Where a figure does not apply, the text leaves it out and the JSON keeps its key with null.
 */
#include "kvd/cli/position_report.h"

#include <cstdint>
#include <optional>
#include <string>

#include "kvd/base/str_cat.h"
#include "kvd/cli/findings.h"
#include "kvd/cli/number_text.h"
#include "kvd/cli/quote.h"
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
  // The switch has no default, so a compiler's warning on unhandled enumerators can point out a
  // kind added without words.
  return "";
}

void AddPositionFindings(Printer& out, std::string_view path, const PositionAudit& audit) {
  AddFinding(out, "position", StrCat(QuoteIfNeeded(path), ": ", PositionVerdictWords(audit.kind)));
  // Without a position there are no figures to show, and the verdict stands alone.
  if (!audit.position) return;
  std::string where = StrCat("offset ", GroupThousands(audit.position->currentOffset), ", processed_events ",
                             GroupThousands(audit.position->processedEvents));
  if (audit.kind == PositionKind::Ok || audit.kind == PositionKind::CountMismatch) {
    StrAppend(&where, ", ", CountOf(audit.recordsBefore, "record", "records"), " before it");
  }
  AddFindingMore(out, where);
}

void WritePositionAuditMembers(json::StreamWriter& w, const PositionAudit& audit) {
  using json::NumberMember;
  using json::TextMember;
  const bool measured = audit.kind == PositionKind::Ok || audit.kind == PositionKind::CountMismatch;
  // A lag of 0 is a real result, so an unmeasured figure becomes null rather than 0.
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
