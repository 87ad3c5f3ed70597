/*
 * Turns a finished file check or a queue's summary into one line of JSON, written member by member
 * through a StreamWriter into a string. JSONReport and QueueJSONReport open the outer object,
 * write the members in a fixed order and end the line; the helpers before them each write one
 * nested part and count on the caller having the enclosing object or array open. Most of the work
 * is choosing between a value and null: an empty optional stands for what does not apply, so that
 * a real 0 or false is not confused with something unknown.
 */
#include "kvd/check/json_report.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kvd/check/report.h"
#include "kvd/cli/position_report.h"
#include "kvd/json/members.h"
#include "kvd/json/stream_writer.h"

namespace kvd::check {
namespace {

using json::BoolMember;
using json::NumberMember;
using json::PathMember;
using json::StreamWriter;
using json::TextMember;

// An error that is Ok becomes an absent value rather than an empty text, so a reader of the report
// need only test the member for null.
std::optional<std::string_view> errorText(const Error& err) {
  if (err.Ok()) return std::nullopt;
  return err.Message();
}

// `ok` needs the file opened, the header read and no header error. A header that was read but has
// an error still gives its numbers, with `ok` false; one that was not read gives null for each of
// them.
void writeHeader(StreamWriter& w, const QueueFileCheck& check) {
  const bool read = check.openError.Ok() && check.headerRead;
  const FQueueHeader& header = check.header.header;
  const auto field = [read](int64_t value) { return read ? std::optional<int64_t>(value) : std::nullopt; };
  w.Key("header");
  w.BeginObject();
  BoolMember(w, "ok", read && check.headerError.Ok());
  TextMember(w, "error", errorText(check.headerError));
  NumberMember(w, "version", field(header.Version));
  NumberMember(w, "max_count", field(header.MaxCount));
  NumberMember(w, "created_time", field(header.CreatedTime));
  NumberMember(w, "outdate_time", field(header.OutdateTime));
  w.Key("expired");
  // False would pass for a header that was read and has not expired, so an unread one gets null.
  read ? w.Bool(check.expired) : w.Null();
  w.EndObject();
}

// Without a scan the array is still written, empty. An empty array alone therefore does not tell
// an intact file from one never scanned; the member `end`, "unreadable" without a scan, does.
void writeBreaks(StreamWriter& w, const ScanResult* scan) {
  w.Key("breaks");
  w.BeginArray();
  if (scan != nullptr) {
    for (const Break& b : scan->breaks) {
      w.BeginObject();
      NumberMember(w, "offset", b.offset);
      NumberMember(w, "record", b.record);
      TextMember(w, "kind", RunEndName(b.kind));
      TextMember(w, "expected", std::string_view(b.expected));
      TextMember(w, "found", std::string_view(b.found));
      NumberMember(w, "resync_offset", b.resyncOffset);
      NumberMember(w, "skipped_bytes", b.skippedBytes);
      NumberMember(w, "records_after", b.recordsAfter);
      NumberMember(w, "payload_bytes_after", b.payloadBytesAfter);
      // Offset and length are given together or not at all: a ReadError with 0 unreadable bytes
      // gives null for both, while one with 4096 bytes at offset 8192 gives 8192 and 4096.
      const bool unreadable = b.kind == RunEnd::ReadError && b.unreadableBytes > 0;
      NumberMember(w, "unreadable_offset", unreadable ? std::optional<int64_t>(b.unreadableOffset) : std::nullopt);
      NumberMember(w, "unreadable_bytes", unreadable ? std::optional<int64_t>(b.unreadableBytes) : std::nullopt);
      NumberMember(w, "framed_offset", b.framedOffset);
      // Tied to framedOffset, so that a count of 0 is not reported where there is no such offset.
      NumberMember(w, "framed_records", b.framedOffset ? std::optional<int64_t>(b.framedRecords) : std::nullopt);
      w.EndObject();
    }
  }
  w.EndArray();
}

// Writes a bare object without a key, since it becomes an element of the `positions` array that
// JSONReport has opened.
void writePosition(StreamWriter& w, const PositionAudit& audit) {
  w.BeginObject();
  PathMember(w, "path", audit.path);
  cli::WritePositionAuditMembers(w, audit);
  w.EndObject();
}

// Called only when statistics were asked for, so null here means asked for but not gathered,
// whereas a missing member means not asked for. Statistics over no records are an object with
// count 0.
void writeStats(StreamWriter& w, const std::optional<PayloadStats>& gathered) {
  w.Key("stats");
  // A file whose records were not scanned has no statistics at all.
  if (!gathered) return w.Null();
  const PayloadStats& stats = *gathered;
  // Sizes of no payload at all do not apply.
  const auto size = [&stats](uint64_t bytes) {
    // With count 0 the minimum is null; with three payloads, the smallest of them empty, it is a
    // real 0.
    return stats.count > 0 ? std::optional<int64_t>(static_cast<int64_t>(bytes)) : std::nullopt;
  };
  w.BeginObject();
  NumberMember(w, "count", stats.count);
  NumberMember(w, "min", size(stats.min));
  NumberMember(w, "max", size(stats.max));
  w.Key("mean");
  // Follows the same rule as `size`, written out because that lambda would cut the mean to a whole
  // number.
  stats.count > 0 ? w.Double(stats.mean) : w.Null();
  NumberMember(w, "p50", size(stats.p50));
  NumberMember(w, "p99", size(stats.p99));
  w.Key("histogram");
  w.BeginArray();
  // Each bucket becomes a pair, upper bound first: a bound of 64 with 3 payloads is written as
  // [64,3].
  for (const auto& [upper, count] : stats.histogram) {
    w.BeginArray();
    w.Int(static_cast<int64_t>(upper));
    w.Int(count);
    w.EndArray();
  }
  w.EndArray();
  w.Key("kinds");
  w.BeginObject();
  NumberMember(w, "json", stats.kinds.json);
  NumberMember(w, "broken_json", stats.kinds.brokenJSON);
  NumberMember(w, "text", stats.kinds.text);
  NumberMember(w, "binary", stats.kinds.binary);
  NumberMember(w, "empty", stats.kinds.empty);
  w.EndObject();
  w.EndObject();
}

void writeSalvage(StreamWriter& w, const SalvageReport& salvage) {
  w.Key("salvage");
  w.BeginObject();
  PathMember(w, "copy", salvage.copyPath);
  PathMember(w, "position_file",
             salvage.positionPath.empty() ? std::nullopt : std::optional<std::string_view>(salvage.positionPath));
  // A copy that was not made kept nothing, which is not the same as an empty copy.
  const auto ifCopied = [&salvage](int64_t value) {
    return salvage.copied ? std::optional<int64_t>(value) : std::nullopt;
  };
  NumberMember(w, "kept_records", ifCopied(salvage.keptRecords));
  NumberMember(w, "kept_bytes", ifCopied(salvage.keptBytes));
  NumberMember(w, "dropped_bytes", ifCopied(salvage.droppedBytes));
  // The two errors are reported independently of each other and of the counts, so either may be
  // set alone.
  TextMember(w, "error", errorText(salvage.err));
  TextMember(w, "position_error", errorText(salvage.positionErr));
  w.EndObject();
}

}  // namespace

std::string JSONReport(const FileReport& report, bool withStats) {
  const QueueFileCheck& check = report.check;
  const ScanResult* scan = check.scan ? &*check.scan : nullptr;
  // Counts fall back to 0 without a scan, while `scanOnly` gives null for offsets, where 0 would
  // name a real place in the file. An unscanned file thus has `records` 0 but `data_start` null.
  const auto fromScan = [scan](int64_t ScanResult::*field) { return scan != nullptr ? scan->*field : 0; };
  const auto scanOnly = [scan](int64_t ScanResult::*field) {
    return scan != nullptr ? std::optional<int64_t>(scan->*field) : std::nullopt;
  };
  std::string line;
  StreamWriter w(&line);
  w.BeginObject();
  PathMember(w, "file", report.path);
  BoolMember(w, "name_ok", report.nameOK);
  TextMember(w, "open_error", errorText(check.openError));
  // Null when the file did not open, since 0 would look like an empty file.
  NumberMember(w, "size", check.openError.Ok() ? std::optional<int64_t>(check.size) : std::nullopt);
  writeHeader(w, check);
  NumberMember(w, "data_start", scanOnly(&ScanResult::dataStart));
  NumberMember(w, "records", fromScan(&ScanResult::records));
  NumberMember(w, "payload_bytes", fromScan(&ScanResult::payloadBytes));
  NumberMember(w, "first_run_end", scanOnly(&ScanResult::firstRunEnd));
  // The order of the cases matters: the null test must come first because the last case reads
  // through `scan`. An abandoned tail then takes precedence over the scan's own name for the end,
  // which this member no longer shows.
  TextMember(w, "end",
             scan == nullptr                      ? std::string_view("unreadable")
             : AbandonedTailOf(report) != nullptr ? std::string_view("abandoned_tail")
                                                  : RunEndName(scan->endKind));
  writeBreaks(w, scan);
  // Taken from the scan's own counter, not from the length of the array just written.
  NumberMember(w, "break_count", fromScan(&ScanResult::breakCount));
  NumberMember(w, "recovered_records", fromScan(&ScanResult::recoveredRecords));
  NumberMember(w, "recovered_payload_bytes", fromScan(&ScanResult::recoveredPayloadBytes));
  w.Key("positions");
  w.BeginArray();
  for (const PositionAudit& audit : check.positions) writePosition(w, audit);
  w.EndArray();
  if (withStats) writeStats(w, report.stats);
  if (report.salvage) writeSalvage(w, *report.salvage);
  NumberMember(w, "status", int64_t{report.status});
  w.EndObject();
  w.EndLine();
  return line;
}

std::string QueueJSONReport(const QueueSummary& q, int64_t nowSeconds) {
  // `started`, `current_file` and `current_seq` all hang on currentFile, so they cannot contradict
  // one another.
  const auto ifStarted = [&q](std::string_view text) { return q.currentFile ? std::optional(text) : std::nullopt; };
  std::optional<int64_t> age;
  // The modification time is in nanoseconds and is cut to whole seconds before the subtraction:
  // 1700000000900000000 with a clock of 1700000005 gives 5. A time ahead of the clock gives 0
  // rather than a negative age, and no time at all gives null.
  if (q.positionModified) age = std::max<int64_t>(0, nowSeconds - *q.positionModified / 1000000000);
  std::string line;
  StreamWriter w(&line);
  w.BeginObject();
  PathMember(w, "queue", q.name);
  PathMember(w, "directory", q.directory);
  NumberMember(w, "files", q.files);
  NumberMember(w, "records", q.records);
  NumberMember(w, "bytes", q.bytes);
  BoolMember(w, "started", q.currentFile.has_value());
  PathMember(w, "current_file", q.currentFile ? std::optional<std::string_view>(*q.currentFile) : std::nullopt);
  TextMember(w, "current_seq", ifStarted(q.currentSeq));
  NumberMember(w, "offset", q.offset);
  NumberMember(w, "position_age_seconds", age);
  NumberMember(w, "backlog_records", q.backlog.records);
  NumberMember(w, "backlog_bytes", q.backlog.bytes);
  // The reason appears just when `backlog_records` has no value, so a reader finds either a count
  // or why there is none.
  TextMember(w, "backlog_unknown",
             q.backlog.records ? std::nullopt : std::optional<std::string_view>(q.backlog.unknown));
  PathMember(w, "oldest_file", q.oldestFile ? std::optional<std::string_view>(*q.oldestFile) : std::nullopt);
  // Without an oldest file the stored time means nothing, so it is withheld together with the
  // name.
  NumberMember(w, "oldest_created_time", q.oldestFile ? std::optional(q.oldestCreated) : std::nullopt);
  NumberMember(w, "damaged_files", q.damagedFiles);
  w.EndObject();
  w.EndLine();
  return line;
}

}  // namespace kvd::check
