#include "kvd/check/json_report.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kvd/base/str_cat.h"
#include "kvd/coding/coding.h"
#include "kvd/json/number.h"

namespace kvd::check {
namespace {

// Writes JSON text in one pass, putting the commas between members and elements itself so
// that the report below reads as the list of its fields.
class JSONWriter {
 public:
  void BeginObject() { open('{'); }
  void EndObject() { close('}'); }
  void BeginArray() { open('['); }
  void EndArray() { close(']'); }

  // The name of the member whose value comes next.
  void Key(std::string_view name) {
    separate();
    appendString(name);
    out_.push_back(':');
    afterKey_ = true;
  }

  void String(std::string_view text) {
    separate();
    appendString(text);
  }
  void Int(int64_t value) {
    separate();
    StrAppend(&out_, value);
  }
  void Double(double value) {
    separate();
    // JSON has no NaN or infinity; neither can come from real sizes, but a report must
    // parse whatever it holds.
    if (!std::isfinite(value)) value = 0;
    char text[json::maxNumberLength];
    out_.append(text, json::WriteNumber(value, text));
  }
  void Bool(bool value) {
    separate();
    out_ += value ? "true" : "false";
  }
  void Null() {
    separate();
    out_ += "null";
  }

  // Members, null when the value is missing. The names say the type: an integer would
  // silently pass for a bool through one overloaded name.
  void NumberMember(std::string_view name, std::optional<int64_t> value) {
    Key(name);
    value ? Int(*value) : Null();
  }
  void TextMember(std::string_view name, std::optional<std::string_view> text) {
    Key(name);
    text ? String(*text) : Null();
  }
  void BoolMember(std::string_view name, bool value) {
    Key(name);
    Bool(value);
  }

  std::string Take() { return std::move(out_); }

 private:
  void open(char bracket) {
    separate();
    out_.push_back(bracket);
    first_ = true;
  }
  void close(char bracket) {
    out_.push_back(bracket);
    first_ = false;
  }
  void separate() {
    if (afterKey_) {
      afterKey_ = false;
    } else if (!first_) {
      out_.push_back(',');
    }
    first_ = false;
  }

  // RFC 8259 string: the short escapes where there are some, \u00XX for the other control
  // characters, and U+FFFD for each byte that starts no valid UTF-8 sequence.
  void appendString(std::string_view text) {
    static constexpr std::string_view hex = "0123456789abcdef";
    out_.push_back('"');
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end) {
      const auto byte = static_cast<unsigned char>(*p);
      if (byte >= 0x80) {
        const size_t length = coding::UTF8Length(p, end);
        if (length == 0) {
          out_ += coding::replacementCharacter;
          ++p;
        } else {
          out_.append(p, length);
          p += length;
        }
        continue;
      }
      ++p;
      switch (byte) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default:
          if (byte < 0x20) {
            out_ += {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xF]};
          } else {
            out_.push_back(static_cast<char>(byte));
          }
      }
    }
    out_.push_back('"');
  }

  std::string out_;
  bool first_ = true;
  bool afterKey_ = false;
};

std::optional<std::string_view> errorText(const Error& err) {
  if (err.Ok()) return std::nullopt;
  return err.Message();
}

void writeHeader(JSONWriter& w, const QueueFileCheck& check) {
  const bool read = check.openError.Ok() && check.headerRead;
  const FQueueHeader& header = check.header.header;
  const auto field = [read](int64_t value) { return read ? std::optional<int64_t>(value) : std::nullopt; };
  w.Key("header");
  w.BeginObject();
  w.BoolMember("ok", read && check.headerError.Ok());
  w.TextMember("error", errorText(check.headerError));
  w.NumberMember("version", field(header.Version));
  w.NumberMember("max_count", field(header.MaxCount));
  w.NumberMember("created_time", field(header.CreatedTime));
  w.NumberMember("outdate_time", field(header.OutdateTime));
  w.Key("expired");
  read ? w.Bool(check.expired) : w.Null();
  w.EndObject();
}

void writeBreaks(JSONWriter& w, const ScanResult* scan) {
  w.Key("breaks");
  w.BeginArray();
  if (scan != nullptr) {
    for (const Break& b : scan->breaks) {
      w.BeginObject();
      w.NumberMember("offset", b.offset);
      w.NumberMember("record", b.record);
      w.TextMember("kind", RunEndName(b.kind));
      w.TextMember("expected", std::string_view(b.expected));
      w.TextMember("found", std::string_view(b.found));
      w.NumberMember("resync_offset", b.resyncOffset);
      w.NumberMember("skipped_bytes", b.skippedBytes);
      w.NumberMember("records_after", b.recordsAfter);
      w.NumberMember("payload_bytes_after", b.payloadBytesAfter);
      w.EndObject();
    }
  }
  w.EndArray();
}

void writePosition(JSONWriter& w, const PositionAudit& audit) {
  // Records before the offset and the lag are measured only where the offset is a
  // boundary of the first run.
  const bool measured = audit.kind == PositionKind::Ok || audit.kind == PositionKind::CountMismatch;
  const auto ifMeasured = [measured](int64_t value) { return measured ? std::optional<int64_t>(value) : std::nullopt; };
  w.BeginObject();
  w.TextMember("path", std::string_view(audit.path));
  w.TextMember("kind", PositionKindName(audit.kind));
  w.TextMember("error", audit.error.empty() ? std::nullopt : std::optional<std::string_view>(audit.error));
  w.NumberMember("offset", audit.position ? std::optional<int64_t>(audit.position->currentOffset) : std::nullopt);
  w.NumberMember("processed_events",
                 audit.position ? std::optional<int64_t>(audit.position->processedEvents) : std::nullopt);
  w.NumberMember("records_before", ifMeasured(audit.recordsBefore));
  w.NumberMember("lag_records", ifMeasured(audit.lagRecords));
  w.NumberMember("lag_bytes", ifMeasured(audit.lagBytes));
  w.EndObject();
}

void writeStats(JSONWriter& w, const PayloadStats& stats) {
  const auto size = [](uint64_t bytes) { return static_cast<int64_t>(bytes); };
  w.Key("stats");
  w.BeginObject();
  w.NumberMember("count", stats.count);
  w.NumberMember("min", size(stats.min));
  w.NumberMember("max", size(stats.max));
  w.Key("mean");
  w.Double(stats.mean);
  w.NumberMember("p50", size(stats.p50));
  w.NumberMember("p99", size(stats.p99));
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
  w.NumberMember("json", stats.kinds.json);
  w.NumberMember("broken_json", stats.kinds.brokenJSON);
  w.NumberMember("text", stats.kinds.text);
  w.NumberMember("binary", stats.kinds.binary);
  w.NumberMember("empty", stats.kinds.empty);
  w.EndObject();
  w.EndObject();
}

void writeSalvage(JSONWriter& w, const SalvageReport& salvage) {
  w.Key("salvage");
  w.BeginObject();
  w.TextMember("copy", std::string_view(salvage.copyPath));
  w.TextMember("position_file",
               salvage.positionPath.empty() ? std::nullopt : std::optional<std::string_view>(salvage.positionPath));
  w.NumberMember("kept_records", salvage.keptRecords);
  w.NumberMember("kept_bytes", salvage.keptBytes);
  w.NumberMember("dropped_bytes", salvage.droppedBytes);
  w.TextMember("error", errorText(salvage.err));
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
  JSONWriter w;
  w.BeginObject();
  w.TextMember("file", std::string_view(report.path));
  w.BoolMember("name_ok", report.nameOK);
  w.TextMember("open_error", errorText(check.openError));
  w.NumberMember("size", check.openError.Ok() ? std::optional<int64_t>(check.size) : std::nullopt);
  writeHeader(w, check);
  w.NumberMember("data_start", scanOnly(&ScanResult::dataStart));
  w.NumberMember("records", fromScan(&ScanResult::records));
  w.NumberMember("payload_bytes", fromScan(&ScanResult::payloadBytes));
  w.NumberMember("first_run_end", scanOnly(&ScanResult::firstRunEnd));
  w.TextMember("end", scan != nullptr ? RunEndName(scan->endKind) : std::string_view("unreadable"));
  writeBreaks(w, scan);
  w.NumberMember("break_count", fromScan(&ScanResult::breakCount));
  w.NumberMember("recovered_records", fromScan(&ScanResult::recoveredRecords));
  w.NumberMember("recovered_payload_bytes", fromScan(&ScanResult::recoveredPayloadBytes));
  w.Key("positions");
  w.BeginArray();
  for (const PositionAudit& audit : check.positions) writePosition(w, audit);
  w.EndArray();
  if (withStats && report.stats) writeStats(w, *report.stats);
  if (report.salvage) writeSalvage(w, *report.salvage);
  w.NumberMember("status", int64_t{report.status});
  w.EndObject();
  std::string line = w.Take();
  line.push_back('\n');
  return line;
}

}  // namespace kvd::check
