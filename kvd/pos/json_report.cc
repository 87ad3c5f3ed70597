/*
 * Turns a Summary into the text of one JSON object. JSONReport opens the outer object and passes a
 * single StreamWriter to the helpers, so members appear in the order of the calls. writePosition
 * adds its members straight to that open object, while writePlan and writeQueue write nested ones
 * and must close each before they return.
 */
#include "kvd/pos/json_report.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "kvd/cli/position_report.h"
#include "kvd/json/members.h"
#include "kvd/json/stream_writer.h"

namespace kvd::pos {
namespace {

using json::BoolMember;
using json::NumberMember;
using json::PathMember;
using json::StreamWriter;
using json::TextMember;

// A negative value becomes no value; zero is kept, so a boundary at offset 0 is still reported.
std::optional<int64_t> nonNegative(int64_t value) { return value >= 0 ? std::optional<int64_t>(value) : std::nullopt; }

void writePosition(StreamWriter& w, const PositionAudit& audit) { cli::WritePositionAuditMembers(w, audit); }

// Call only when s.report holds both an audit and a plan, since both are dereferenced unchecked.
// An empty refusal means the plan was accepted, and that choice decides which members carry
// values.
void writePlan(StreamWriter& w, const Summary& s) {
  const PositionAudit& audit = *s.report->Audit();
  const PositionPlan& plan = *s.report->plan;
  const bool accepted = plan.refusal.empty();
  w.BeginObject();
  w.Key("from");
  if (audit.position) {
    w.BeginObject();
    NumberMember(w, "offset", audit.position->currentOffset);
    NumberMember(w, "processed_events", audit.position->processedEvents);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("to");
  if (accepted) {
    // The counts are given only for a target on a record boundary; elsewhere they go out without a
    // value rather than as a misleading number.
    const bool measured = plan.to.onBoundary;
    w.BeginObject();
    NumberMember(w, "offset", plan.position.currentOffset);
    NumberMember(w, "processed_events", plan.position.processedEvents);
    NumberMember(w, "records_before", measured ? std::optional<int64_t>(plan.to.recordsBefore) : std::nullopt);
    NumberMember(w, "lag_records", measured ? std::optional<int64_t>(plan.lagRecords) : std::nullopt);
    NumberMember(w, "lag_bytes", measured ? std::optional<int64_t>(plan.lagBytes) : std::nullopt);
    w.EndObject();
  } else {
    w.Null();
  }
  NumberMember(w, "skipped", accepted ? std::optional<int64_t>(plan.skipped) : std::nullopt);
  TextMember(w, "refused", accepted ? std::nullopt : std::optional<std::string_view>(plan.refusal));
  // The neighbouring boundaries accompany a refusal only, and either may be absent on its own.
  NumberMember(w, "nearest_before", accepted ? std::nullopt : nonNegative(plan.to.boundaryBefore));
  NumberMember(w, "nearest_after", accepted ? std::nullopt : nonNegative(plan.to.boundaryAfter));
  TextMember(w, "undo", s.undo);
  w.EndObject();
}

// Null without a QUEUE operand.
void writeQueue(StreamWriter& w, const std::optional<QueuePlace>& q) {
  w.Key("queue");
  if (!q) return w.Null();
  w.BeginObject();
  TextMember(w, "name", q->name);
  PathMember(w, "directory", q->directory);
  NumberMember(w, "files", static_cast<int64_t>(q->files));
  // Counted from 1 for the reader: an index of 0 is written as 1.
  NumberMember(w, "current", static_cast<int64_t>(q->current + 1));
  TextMember(w, "seq", q->seq);
  w.Key("started");
  w.Bool(q->started);
  NumberMember(w, "backlog_records", q->backlog.records);
  NumberMember(w, "backlog_bytes", q->backlog.bytes);
  // The reason is passed on only when there is no record count to report.
  TextMember(w, "backlog_unknown",
             q->backlog.records ? std::nullopt : std::optional<std::string_view>(q->backlog.unknown));
  NumberMember(w, "later_files", static_cast<int64_t>(q->later));
  w.EndObject();
}

}  // namespace

std::string JSONReport(const Summary& s) {
  std::string text;
  StreamWriter w(&text);
  w.BeginObject();
  PathMember(w, "queue_file", s.queueFile);
  PathMember(w, "path", s.positionFile);
  writePosition(w, *s.report->Audit());
  w.Key("plan");
  s.report->plan ? writePlan(w, s) : w.Null();
  // An empty guard text gets no value, the same as a guard that was not checked.
  TextMember(w, "guard", s.guardChecked && !s.guard.empty() ? std::optional<std::string_view>(s.guard) : std::nullopt);
  TextMember(
      w, "guard_warning",
      s.guardChecked && !s.guardWarning.empty() ? std::optional<std::string_view>(s.guardWarning) : std::nullopt);
  w.Key("written");
  w.Bool(s.written);
  writeQueue(w, s.queue);
  w.EndObject();
  w.EndLine();
  return text;
}

}  // namespace kvd::pos
