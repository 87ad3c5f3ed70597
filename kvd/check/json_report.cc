#include "kvd/check/json_report.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "absl/strings/escaping.h"
#include "kvd/base/str_cat.h"
#include "kvd/coding/coding.h"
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

bool validUTF8(std::string_view text) {
  for (const char* p = text.data(); p != text.data() + text.size();) {
    const std::size_t length = coding::UTF8Length(p, text.data() + text.size());
    if (length == 0) return false;
    p += length;
  }
  return true;
}

// A path, and beside it, as `<name>_bytes`, its exact bytes in base64 when they are not
// valid UTF-8: the string then holds U+FFFD for what it cannot show, and two different
// files could read alike.
void pathMember(StreamWriter& w, std::string_view name, std::optional<std::string_view> path) {
  textMember(w, name, path);
  w.Key(StrCat(name, "_bytes"));
  if (path && !validUTF8(*path)) {
    w.String(absl::Base64Escape(absl::string_view(path->data(), path->size())));
  } else {
    w.Null();
  }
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
      const bool unreadable = b.kind == RunEnd::ReadError && b.unreadableBytes > 0;
      numberMember(w, "unreadable_offset", unreadable ? std::optional<int64_t>(b.unreadableOffset) : std::nullopt);
      numberMember(w, "unreadable_bytes", unreadable ? std::optional<int64_t>(b.unreadableBytes) : std::nullopt);
      numberMember(w, "framed_offset", b.framedOffset);
      numberMember(w, "framed_records", b.framedOffset ? std::optional<int64_t>(b.framedRecords) : std::nullopt);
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
  pathMember(w, "path", audit.path);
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

void writeStats(StreamWriter& w, const std::optional<PayloadStats>& gathered) {
  w.Key("stats");
  // A file whose records were not scanned has no statistics at all.
  if (!gathered) return w.Null();
  const PayloadStats& stats = *gathered;
  // Sizes of no payload at all do not apply.
  const auto size = [&stats](uint64_t bytes) {
    return stats.count > 0 ? std::optional<int64_t>(static_cast<int64_t>(bytes)) : std::nullopt;
  };
  w.BeginObject();
  numberMember(w, "count", stats.count);
  numberMember(w, "min", size(stats.min));
  numberMember(w, "max", size(stats.max));
  w.Key("mean");
  stats.count > 0 ? w.Double(stats.mean) : w.Null();
  numberMember(w, "p50", size(stats.p50));
  numberMember(w, "p99", size(stats.p99));
  w.Key("histogram");
  w.BeginArray();
  for (const auto& [upper, count] : stats.histogram) {
    w.BeginArray();
    w.Int(static_cast<int64_t>(upper));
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
  pathMember(w, "copy", salvage.copyPath);
  pathMember(w, "position_file",
             salvage.positionPath.empty() ? std::nullopt : std::optional<std::string_view>(salvage.positionPath));
  // A copy that was not made kept nothing, which is not the same as an empty copy.
  const auto ifCopied = [&salvage](int64_t value) {
    return salvage.copied ? std::optional<int64_t>(value) : std::nullopt;
  };
  numberMember(w, "kept_records", ifCopied(salvage.keptRecords));
  numberMember(w, "kept_bytes", ifCopied(salvage.keptBytes));
  numberMember(w, "dropped_bytes", ifCopied(salvage.droppedBytes));
  textMember(w, "error", errorText(salvage.err));
  textMember(w, "position_error", errorText(salvage.positionErr));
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
  pathMember(w, "file", report.path);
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
  if (withStats) writeStats(w, report.stats);
  if (report.salvage) writeSalvage(w, *report.salvage);
  numberMember(w, "status", int64_t{report.status});
  w.EndObject();
  w.EndLine();
  return line;
}

}  // namespace kvd::check
