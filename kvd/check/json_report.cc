#include "kvd/check/json_report.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "kvd/json/stream_writer.h"

namespace kvd::check {
namespace {

using json::StreamWriter;

// Members, null when the value is missing. The names say the type: an integer would
// silently pass for a bool through one overloaded name.
void numberMember(StreamWriter& w, std::string_view name, std::optional<int64_t> value) {
  w.Key(name);
  value ? w.Int(*value) : w.Null();
}

void textMember(StreamWriter& w, std::string_view name, std::optional<std::string_view> text) {
  w.Key(name);
  text ? w.String(*text) : w.Null();
}

void boolMember(StreamWriter& w, std::string_view name, bool value) {
  w.Key(name);
  w.Bool(value);
}

std::optional<std::string_view> errorText(const Error& err) {
  if (err.Ok()) return std::nullopt;
  return err.Message();
}

void writeHeader(StreamWriter& w, const QueueFileCheck& check) {
  const bool read = check.openError.Ok() && check.headerRead;
  const FQueueHeader& header = check.header.header;
  const auto field = [read](int64_t value) { return read ? std::optional<int64_t>(value) : std::nullopt; };
  w.Key("header");
  w.BeginObject();
  boolMember(w, "ok", read && check.headerError.Ok());
  textMember(w, "error", errorText(check.headerError));
  numberMember(w, "version", field(header.Version));
  numberMember(w, "max_count", field(header.MaxCount));
  numberMember(w, "created_time", field(header.CreatedTime));
  numberMember(w, "outdate_time", field(header.OutdateTime));
  w.Key("expired");
  read ? w.Bool(check.expired) : w.Null();
  w.EndObject();
}

void writeBreaks(StreamWriter& w, const ScanResult* scan) {
  w.Key("breaks");
  w.BeginArray();
  if (scan != nullptr) {
    for (const Break& b : scan->breaks) {
      w.BeginObject();
      numberMember(w, "offset", b.offset);
      numberMember(w, "record", b.record);
      textMember(w, "kind", RunEndName(b.kind));
      textMember(w, "expected", std::string_view(b.expected));
      textMember(w, "found", std::string_view(b.found));
      numberMember(w, "resync_offset", b.resyncOffset);
      numberMember(w, "skipped_bytes", b.skippedBytes);
      numberMember(w, "records_after", b.recordsAfter);
      numberMember(w, "payload_bytes_after", b.payloadBytesAfter);
      w.EndObject();
    }
  }
  w.EndArray();
}

void writePosition(StreamWriter& w, const PositionAudit& audit) {
  // Records before the offset and the lag are measured only where the offset is a
  // boundary of the first run.
  const bool measured = audit.kind == PositionKind::Ok || audit.kind == PositionKind::CountMismatch;
  const auto ifMeasured = [measured](int64_t value) { return measured ? std::optional<int64_t>(value) : std::nullopt; };
  w.BeginObject();
  textMember(w, "path", std::string_view(audit.path));
  textMember(w, "kind", PositionKindName(audit.kind));
  textMember(w, "error", audit.error.empty() ? std::nullopt : std::optional<std::string_view>(audit.error));
  numberMember(w, "offset", audit.position ? std::optional<int64_t>(audit.position->currentOffset) : std::nullopt);
  numberMember(w, "processed_events",
               audit.position ? std::optional<int64_t>(audit.position->processedEvents) : std::nullopt);
  numberMember(w, "records_before", ifMeasured(audit.recordsBefore));
  numberMember(w, "lag_records", ifMeasured(audit.lagRecords));
  numberMember(w, "lag_bytes", ifMeasured(audit.lagBytes));
  w.EndObject();
}

void writeStats(StreamWriter& w, const PayloadStats& stats) {
  const auto size = [](uint64_t bytes) { return static_cast<int64_t>(bytes); };
  w.Key("stats");
  w.BeginObject();
  numberMember(w, "count", stats.count);
  numberMember(w, "min", size(stats.min));
  numberMember(w, "max", size(stats.max));
  w.Key("mean");
  w.Double(stats.mean);
  numberMember(w, "p50", size(stats.p50));
  numberMember(w, "p99", size(stats.p99));
  w.Key("histogram");
  w.BeginArray();
  for (const auto& [upper, count] : stats.histogram) {
    w.BeginArray();
    w.Int(size(upper));
    w.Int(count);
    w.EndArray();
  }
  w.EndArray();
  w.Key("kinds");
  w.BeginObject();
  numberMember(w, "json", stats.kinds.json);
  numberMember(w, "broken_json", stats.kinds.brokenJSON);
  numberMember(w, "text", stats.kinds.text);
  numberMember(w, "binary", stats.kinds.binary);
  numberMember(w, "empty", stats.kinds.empty);
  w.EndObject();
  w.EndObject();
}

void writeSalvage(StreamWriter& w, const SalvageReport& salvage) {
  w.Key("salvage");
  w.BeginObject();
  textMember(w, "copy", std::string_view(salvage.copyPath));
  textMember(w, "position_file",
             salvage.positionPath.empty() ? std::nullopt : std::optional<std::string_view>(salvage.positionPath));
  numberMember(w, "kept_records", salvage.keptRecords);
  numberMember(w, "kept_bytes", salvage.keptBytes);
  numberMember(w, "dropped_bytes", salvage.droppedBytes);
  textMember(w, "error", errorText(salvage.err));
  w.EndObject();
}

}  // namespace

std::string JSONReport(const FileReport& report, bool withStats) {
  const QueueFileCheck& check = report.check;
  const ScanResult* scan = check.scan ? &*check.scan : nullptr;
  const auto fromScan = [scan](int64_t ScanResult::*field) { return scan != nullptr ? scan->*field : 0; };
  const auto scanOnly = [scan](int64_t ScanResult::*field) {
    return scan != nullptr ? std::optional<int64_t>(scan->*field) : std::nullopt;
  };
  std::string line;
  StreamWriter w(&line);
  w.BeginObject();
  textMember(w, "file", std::string_view(report.path));
  boolMember(w, "name_ok", report.nameOK);
  textMember(w, "open_error", errorText(check.openError));
  numberMember(w, "size", check.openError.Ok() ? std::optional<int64_t>(check.size) : std::nullopt);
  writeHeader(w, check);
  numberMember(w, "data_start", scanOnly(&ScanResult::dataStart));
  numberMember(w, "records", fromScan(&ScanResult::records));
  numberMember(w, "payload_bytes", fromScan(&ScanResult::payloadBytes));
  numberMember(w, "first_run_end", scanOnly(&ScanResult::firstRunEnd));
  textMember(w, "end", scan != nullptr ? RunEndName(scan->endKind) : std::string_view("unreadable"));
  writeBreaks(w, scan);
  numberMember(w, "break_count", fromScan(&ScanResult::breakCount));
  numberMember(w, "recovered_records", fromScan(&ScanResult::recoveredRecords));
  numberMember(w, "recovered_payload_bytes", fromScan(&ScanResult::recoveredPayloadBytes));
  w.Key("positions");
  w.BeginArray();
  for (const PositionAudit& audit : check.positions) writePosition(w, audit);
  w.EndArray();
  if (withStats && report.stats) writeStats(w, *report.stats);
  if (report.salvage) writeSalvage(w, *report.salvage);
  numberMember(w, "status", int64_t{report.status});
  w.EndObject();
  w.EndLine();
  return line;
}

}  // namespace kvd::check
