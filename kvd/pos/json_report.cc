#include "kvd/pos/json_report.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "absl/strings/escaping.h"
#include "kvd/base/str_cat.h"
#include "kvd/coding/coding.h"
#include "kvd/json/stream_writer.h"

namespace kvd::pos {
namespace {

using json::StreamWriter;

void numberMember(StreamWriter& w, std::string_view name, std::optional<int64_t> value) {
  w.Key(name);
  value ? w.Int(*value) : w.Null();
}

void textMember(StreamWriter& w, std::string_view name, std::optional<std::string_view> text) {
  w.Key(name);
  text ? w.String(*text) : w.Null();
}

bool validUTF8(std::string_view text) {
  for (const char* p = text.data(); p != text.data() + text.size();) {
    const std::size_t length = coding::UTF8Length(p, text.data() + text.size());
    if (length == 0) return false;
    p += length;
  }
  return true;
}

// As kvd-check writes paths: their exact bytes in base64 beside them when they are not
// valid UTF-8, which the string cannot show.
void pathMember(StreamWriter& w, std::string_view name, std::string_view path) {
  textMember(w, name, path);
  w.Key(StrCat(name, "_bytes"));
  validUTF8(path) ? w.Null() : w.String(absl::Base64Escape(absl::string_view(path.data(), path.size())));
}

std::optional<int64_t> nonNegative(int64_t value) { return value >= 0 ? std::optional<int64_t>(value) : std::nullopt; }

void writePosition(StreamWriter& w, const PositionAudit& audit) {
  const bool measured = audit.kind == PositionKind::Ok || audit.kind == PositionKind::CountMismatch;
  const auto ifMeasured = [measured](int64_t value) { return measured ? std::optional<int64_t>(value) : std::nullopt; };
  textMember(w, "kind", PositionKindName(audit.kind));
  textMember(w, "error", audit.error.empty() ? std::nullopt : std::optional<std::string_view>(audit.error));
  numberMember(w, "offset", audit.position ? std::optional<int64_t>(audit.position->currentOffset) : std::nullopt);
  numberMember(w, "processed_events",
               audit.position ? std::optional<int64_t>(audit.position->processedEvents) : std::nullopt);
  numberMember(w, "records_before", ifMeasured(audit.recordsBefore));
  numberMember(w, "lag_records", ifMeasured(audit.lagRecords));
  numberMember(w, "lag_bytes", ifMeasured(audit.lagBytes));
}

void writePlan(StreamWriter& w, const Summary& s) {
  const PositionAudit& audit = *s.report->Audit();
  const PositionPlan& plan = *s.report->plan;
  const bool accepted = plan.refusal.empty();
  w.BeginObject();
  w.Key("from");
  if (audit.position) {
    w.BeginObject();
    numberMember(w, "offset", audit.position->currentOffset);
    numberMember(w, "processed_events", audit.position->processedEvents);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("to");
  if (accepted) {
    const bool measured = plan.to.onBoundary;
    w.BeginObject();
    numberMember(w, "offset", plan.position.currentOffset);
    numberMember(w, "processed_events", plan.position.processedEvents);
    numberMember(w, "records_before", measured ? std::optional<int64_t>(plan.to.recordsBefore) : std::nullopt);
    numberMember(w, "lag_records", measured ? std::optional<int64_t>(plan.lagRecords) : std::nullopt);
    numberMember(w, "lag_bytes", measured ? std::optional<int64_t>(plan.lagBytes) : std::nullopt);
    w.EndObject();
  } else {
    w.Null();
  }
  numberMember(w, "skipped", accepted ? std::optional<int64_t>(plan.skipped) : std::nullopt);
  textMember(w, "refused", accepted ? std::nullopt : std::optional<std::string_view>(plan.refusal));
  numberMember(w, "nearest_before", accepted ? std::nullopt : nonNegative(plan.to.boundaryBefore));
  numberMember(w, "nearest_after", accepted ? std::nullopt : nonNegative(plan.to.boundaryAfter));
  textMember(w, "undo", s.undo);
  w.EndObject();
}

}  // namespace

std::string JSONReport(const Summary& s) {
  std::string text;
  StreamWriter w(&text);
  w.BeginObject();
  pathMember(w, "queue_file", s.queueFile);
  pathMember(w, "path", s.positionFile);
  writePosition(w, *s.report->Audit());
  w.Key("plan");
  s.report->plan ? writePlan(w, s) : w.Null();
  textMember(w, "guard", s.guardChecked && !s.guard.empty() ? std::optional<std::string_view>(s.guard) : std::nullopt);
  w.Key("written");
  w.Bool(s.written);
  w.EndObject();
  w.EndLine();
  return text;
}

}  // namespace kvd::pos
