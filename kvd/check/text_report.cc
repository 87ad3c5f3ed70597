#include "kvd/check/text_report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>
#include <string_view>
#include <vector>

#include "kvd/analysis/queue_backlog.h"
#include "kvd/base/read_full.h"
#include "kvd/base/str_cat.h"
#include "kvd/cli/duration.h"
#include "kvd/cli/findings.h"
#include "kvd/cli/hexdump.h"
#include "kvd/cli/number_text.h"
#include "kvd/cli/position_report.h"
#include "kvd/cli/quote.h"
#include "kvd/timefmt/rfc3339.h"

namespace kvd::check {
namespace {

using cli::AddFinding;
using cli::AddFindingMore;
using cli::CountOf;
using cli::GroupThousands;
using cli::Hexdump;
using cli::HumanSize;
using cli::Percent;
using cli::Printer;
using cli::QuoteIfNeeded;

// The hexdump sits under its break at a smaller indent, so that its lines still fit about
// 80 columns.
constexpr size_t hexdumpIndent = 4;
// The longest bar of the size histogram.
constexpr int64_t barWidth = 40;

// Exact below 1 KiB; above, the exact count and the size in units.
std::string bytesText(int64_t bytes) {
  if (bytes < 1024) return CountOf(bytes, "byte", "bytes");
  return StrCat(GroupThousands(bytes), " bytes (", HumanSize(static_cast<uint64_t>(bytes)), ")");
}

std::string offsetText(int64_t offset) { return StrCat("offset ", GroupThousands(offset)); }

// In hex too where the hexdump shows the offset, so that the two are easy to match.
std::string hexOffsetText(int64_t offset) {
  char digits[16];
  const char* const end = std::to_chars(digits, digits + sizeof digits, offset, 16).ptr;
  return StrCat(offsetText(offset), " (0x", std::string_view(digits, static_cast<size_t>(end - digits)), ")");
}

// The kind's name as words: "torn tail" for torn_tail.
std::string endWords(RunEnd end) {
  std::string words(RunEndName(end));
  std::replace(words.begin(), words.end(), '_', ' ');
  return words;
}

std::vector<std::string_view> scanFindings(const ScanResult& scan, const Break* abandoned) {
  std::vector<std::string_view> findings;
  // Breaks not kept in detail follow damage or an unreadable block; only those kept tell
  // which.
  bool damaged = scan.breakCount > static_cast<int64_t>(scan.breaks.size());
  bool readError = false;
  for (const Break& b : scan.breaks) {
    damaged = damaged || b.kind == RunEnd::Damaged;
    readError = readError || b.kind == RunEnd::ReadError;
  }
  if (damaged) findings.push_back("DAMAGED");
  if (readError) findings.push_back("READ ERROR");
  // The tail is known only when the last break was kept; one that the writer left behind in
  // moving on is lost for good.
  if (abandoned != nullptr) {
    findings.push_back("ABANDONED TAIL");
  } else if (!scan.breaks.empty() && scan.breakCount == static_cast<int64_t>(scan.breaks.size())) {
    const RunEnd last = scan.breaks.back().kind;
    if (last == RunEnd::TornTail) findings.push_back("torn tail: a writer may still be appending");
    if (last == RunEnd::ZeroTail) findings.push_back("zero tail: space allocated but never written");
  }
  return findings;
}

// Every finding, problems in capitals so that they stand out among many clean files; the
// tails, which a live writer leaves too, in small letters.
std::string verdict(const FileReport& report) {
  const QueueFileCheck& check = report.check;
  std::vector<std::string_view> findings;
  if (!check.openError.Ok()) {
    findings.push_back("CANNOT OPEN");
  } else if (!check.headerRead) {
    findings.push_back("UNREADABLE HEADER");
  } else if (!check.headerError.Ok()) {
    findings.push_back("INVALID HEADER");
  }
  if (check.scan) {
    const std::vector<std::string_view> found = scanFindings(*check.scan, AbandonedTailOf(report));
    findings.insert(findings.end(), found.begin(), found.end());
  }
  if (std::any_of(check.positions.begin(), check.positions.end(),
                  [](const PositionAudit& audit) { return audit.kind == PositionKind::Unreadable; })) {
    findings.push_back("POSITION UNREADABLE");
  }
  if (std::any_of(check.positions.begin(), check.positions.end(), [](const PositionAudit& audit) {
        return audit.kind != PositionKind::Ok && audit.kind != PositionKind::Unreadable;
      })) {
    findings.push_back("POSITION DISAGREES");
  }
  if (findings.empty()) findings.push_back("clean");
  std::string text;
  for (std::string_view finding : findings) StrAppend(&text, text.empty() ? "" : "; ", finding);
  StrAppend(&text, " (status ", report.status, ")");
  return text;
}

std::string timeText(int64_t seconds, const absl::TimeZone& zone) {
  return StrCat(timefmt::FormatRFC3339(seconds, zone), " (", seconds, ")");
}

void addHeader(Printer& out, const QueueFileCheck& check, const TextReportOptions& options) {
  if (!check.headerRead) {
    AddFinding(out, "header", StrCat("UNREADABLE: ", QuoteIfNeeded(check.headerError.Message())));
    return;
  }
  const FQueueHeader& header = check.header.header;
  AddFinding(out, "header", StrCat("version ", header.Version, ", max count ", header.MaxCount));
  if (!check.headerError.Ok()) {
    AddFindingMore(out,
                   StrCat("INVALID: ", QuoteIfNeeded(check.headerError.Message()), " (kvd-dump refuses the file)"));
  }
  AddFinding(out, "created", timeText(header.CreatedTime, options.zone));
  AddFinding(out, "outdates", StrCat(timeText(header.OutdateTime, options.zone), check.expired ? ", expired" : ""));
}

void addFirstRun(Printer& out, const ScanResult& scan, bool abandoned) {
  std::string records = StrCat(GroupThousands(scan.records), " intact");
  if (scan.records > 0) {
    StrAppend(&records, ", ", bytesText(scan.payloadBytes), " of payload, offsets ", GroupThousands(scan.dataStart),
              " to ", GroupThousands(scan.firstRunEnd));
  }
  AddFinding(out, "records", records);
  AddFinding(out, "end",
             StrCat(abandoned ? "abandoned tail" : endWords(scan.endKind), " at ", offsetText(scan.firstRunEnd)));
}

// The bytes around a break, read again from the checked file, one break at a time, so
// that a report of any number of breaks holds no more than one break's bytes: `side`
// bytes before the break, the byte at it and as many after it, within the data checked.
void addContext(Printer& out, const QueueFileCheck& check, const Break& b, int64_t side) {
  if (side <= 0 || check.file == nullptr || b.kind == RunEnd::ReadError) return;
  // Clamped before any sum, so that no size asked for can overflow an offset.
  side = std::min(side, static_cast<int64_t>(maxContextBytes));
  const int64_t from = std::max<int64_t>(0, b.offset - side);
  const int64_t to = std::min(check.size, b.offset + 1 + side);
  if (from >= to) return;
  std::vector<uint8_t> bytes(static_cast<size_t>(to - from));
  if (!check.file->Seek(from, Whence::Start).Ok()) return;
  // The bytes only illustrate the break; when they cannot be read again, there are none.
  if (!ReadFull(*check.file, bytes).err.Ok()) return;
  out.AppendShort(Hexdump(from, bytes, b.offset, hexdumpIndent));
}

void addBreak(Printer& out, const QueueFileCheck& check, int64_t index, const Break& b, bool abandoned,
              const TextReportOptions& options) {
  AddFinding(out, StrCat("break ", index),
             StrCat(endWords(b.kind), " at ", hexOffsetText(b.offset), ", record #", GroupThousands(b.record)));
  if (!b.expected.empty() || !b.found.empty()) {
    std::string what;
    if (!b.expected.empty()) StrAppend(&what, "expected ", b.expected);
    if (!b.found.empty()) StrAppend(&what, what.empty() ? "" : ", ", "found ", QuoteIfNeeded(b.found));
    AddFindingMore(out, what);
  }
  if (b.resyncOffset) {
    AddFindingMore(out, StrCat("resync at ", offsetText(*b.resyncOffset), ", ", bytesText(b.skippedBytes), " skipped; ",
                               CountOf(b.recordsAfter, "intact record", "intact records"), " from there"));
  } else if (b.kind == RunEnd::Damaged || b.kind == RunEnd::ReadError) {
    AddFindingMore(out, StrCat("no intact record after it: ", bytesText(b.skippedBytes), " to the end of the file"));
  } else if (abandoned) {
    AddFindingMore(out, AbandonedTailWords(b));
  } else {
    AddFindingMore(out, StrCat(bytesText(b.skippedBytes), " to the end of the file"));
  }
  addContext(out, check, b, options.contextBytes);
}

void addBreaks(Printer& out, const QueueFileCheck& check, const Break* abandoned, const TextReportOptions& options) {
  const ScanResult& scan = *check.scan;
  int64_t index = 0;
  for (const Break& b : scan.breaks) addBreak(out, check, ++index, b, &b == abandoned, options);
  if (scan.breakCount > index) {
    AddFinding(out, "more", StrCat(CountOf(scan.breakCount - index, "break", "breaks"), " not kept in detail"));
  }
  if (scan.endKind == RunEnd::Damaged || scan.endKind == RunEnd::ReadError) {
    const std::string_view what = scan.endKind == RunEnd::Damaged ? "the damage" : "the unreadable bytes";
    AddFinding(out, "recovered",
               scan.recoveredRecords == 0 ? StrCat("no intact record after ", what)
                                          : StrCat(CountOf(scan.recoveredRecords, "record", "records"), ", ",
                                                   bytesText(scan.recoveredPayloadBytes), " of payload, after ", what));
  }
}

// `laterFile`: the queue goes on after this file, so that its end is no place to be up to
// date at.
void addPosition(Printer& out, const PositionAudit& audit, const ScanResult& scan, bool laterFile) {
  cli::AddPositionFindings(out, audit.path, audit);
  if (!audit.error.empty()) AddFindingMore(out, QuoteIfNeeded(audit.error));
  if (audit.kind == PositionKind::Ok || audit.kind == PositionKind::CountMismatch) {
    const std::string_view end =
        laterFile ? ": at the end of the file, the queue going on in a later one" : ": up to date";
    AddFindingMore(out, StrCat("lag ", CountOf(audit.lagRecords, "record", "records"), " (",
                               Percent(audit.lagRecords, scan.records), "), ", bytesText(audit.lagBytes),
                               audit.lagRecords == 0 ? end : ""));
  }
}

// A bucket's upper bound, a power of two, in the largest unit that keeps it whole.
std::string boundText(uint64_t bound) {
  static constexpr std::string_view units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  size_t unit = 0;
  while (bound >= 1024 && bound % 1024 == 0) {
    bound /= 1024;
    ++unit;
  }
  return StrCat(bound, ' ', units[unit]);
}

std::string meanText(double mean) {
  if (!std::isfinite(mean) || mean < 0) return "0 B";
  if (mean >= 1024) return HumanSize(static_cast<uint64_t>(std::llround(mean)));
  const auto tenths = static_cast<uint64_t>(std::llround(mean * 10));
  return StrCat(tenths / 10, '.', static_cast<char>('0' + tenths % 10), " B");
}

void addHistogram(Printer& out, const std::vector<std::pair<uint64_t, int64_t>>& histogram) {
  if (histogram.empty()) return;
  std::vector<std::string> labels;
  size_t labelColumns = 0;
  size_t countColumns = 0;
  int64_t largest = 0;
  for (const auto& [bound, count] : histogram) {
    labels.push_back(boundText(bound));
    labelColumns = std::max(labelColumns, labels.back().size());
    countColumns = std::max(countColumns, GroupThousands(count).size());
    largest = std::max(largest, count);
  }
  for (size_t i = 0; i < histogram.size(); ++i) {
    const int64_t count = histogram[i].second;
    const std::string countText = GroupThousands(count);
    // Every bucket that holds a payload gets a mark, however small beside the largest.
    const int64_t bar = count == 0 ? 0 : std::max<int64_t>(1, (count * barWidth + largest / 2) / largest);
    // "<=" in a column of its own keeps the bounds aligned on their units; the bucket of
    // empty payloads holds exactly 0 B and has none.
    std::string row = std::string(histogram[i].first == 0 ? "   " : "<= ") +
                      std::string(labelColumns - labels[i].size(), ' ') + labels[i] + "  " +
                      std::string(countColumns - countText.size(), ' ') + countText;
    if (bar > 0) StrAppend(&row, "  ", std::string(static_cast<size_t>(bar), '#'));
    AddFinding(out, i == 0 ? "histogram" : "", row);
  }
}

void addStats(Printer& out, const PayloadStats& stats) {
  const KindCounts& kinds = stats.kinds;
  AddFinding(out, "payloads",
             StrCat(GroupThousands(stats.count), ": ", GroupThousands(kinds.json), " JSON, ",
                    GroupThousands(kinds.brokenJSON), " broken JSON, ", GroupThousands(kinds.text), " text, ",
                    GroupThousands(kinds.binary), " binary, ", GroupThousands(kinds.empty), " empty"));
  if (stats.count == 0) return;
  // The percentiles are the upper ends of size classes, hence the "~".
  AddFinding(out, "sizes",
             StrCat("min ", HumanSize(stats.min), ", p50 ~", HumanSize(stats.p50), ", p99 ~", HumanSize(stats.p99),
                    ", max ", HumanSize(stats.max), ", mean ", meanText(stats.mean)));
  addHistogram(out, stats.histogram);
}

void addSalvage(Printer& out, const SalvageReport& salvage, bool hadPosition) {
  if (!salvage.copied) {
    AddFinding(out, "salvage", StrCat("FAILED: ", QuoteIfNeeded(salvage.err.Message())));
    return;
  }
  AddFinding(out, "salvage", QuoteIfNeeded(salvage.copyPath));
  AddFindingMore(out, StrCat("kept ", CountOf(salvage.keptRecords, "record", "records"), " in ",
                             bytesText(salvage.keptBytes), ", dropped ", bytesText(salvage.droppedBytes)));
  if (!salvage.positionErr.Ok()) {
    // The copy is whole; only its position file is missing, and the operator must know
    // which of the two to trust.
    AddFindingMore(out, StrCat("position file NOT WRITTEN: ", QuoteIfNeeded(salvage.positionErr.Message())));
  } else if (!salvage.positionPath.empty()) {
    AddFindingMore(out, StrCat("position file ", QuoteIfNeeded(salvage.positionPath)));
  } else if (hadPosition) {
    AddFindingMore(out, "no position file: no readable position on a record boundary");
  }
}

}  // namespace

void WriteTextReport(const FileReport& report, const TextReportOptions& options, Printer& out) {
  const QueueFileCheck& check = report.check;
  out.Line(QuoteIfNeeded(report.path));
  AddFinding(out, "verdict", verdict(report));
  if (!report.nameOK) AddFinding(out, "note", "name does not follow the queue file naming grammar");
  if (!check.openError.Ok()) {
    AddFinding(out, "error", QuoteIfNeeded(check.openError.Message()));
    return;
  }
  AddFinding(out, "size", bytesText(check.size));
  addHeader(out, check, options);
  if (check.scan) {
    const ScanResult& scan = *check.scan;
    const Break* abandoned = AbandonedTailOf(report);
    addFirstRun(out, scan, abandoned != nullptr);
    addBreaks(out, check, abandoned, options);
    for (const PositionAudit& audit : check.positions) addPosition(out, audit, scan, report.laterFile);
  }
  if (report.stats) addStats(out, *report.stats);
  if (report.salvage) addSalvage(out, *report.salvage, !check.positions.empty());
}

std::string QueueSummaryLine(const QueueSummary& q, int64_t nowSeconds) {
  const std::string path = q.directory == "/" ? StrCat("/", q.name) : StrCat(q.directory, "/", q.name);
  std::string line = StrCat("queue ", QuoteIfNeeded(path), ": ", CountOf(q.files, "file", "files"), ", ",
                            CountOf(q.records, "record", "records"), ", ", bytesText(q.bytes), "; ");
  if (!q.currentFile) {
    line.append("consumer not started, no position file");
  } else {
    StrAppend(&line, "consumer in file ", QuoteIfNeeded(q.currentSeq));
    StrAppend(&line, q.offset ? StrCat(" at ", offsetText(*q.offset)) : std::string(", position unreadable"));
    if (q.positionModified) {
      // A time ahead of the clock is as recent as can be.
      const auto age = std::chrono::nanoseconds(std::max<int64_t>(0, nowSeconds * 1000000000 - *q.positionModified));
      StrAppend(&line, ", position written ", cli::DurationText(std::chrono::duration_cast<std::chrono::seconds>(age)),
                " ago");
    }
  }
  const QueueBacklog& b = q.backlog;
  if (!b.records) {
    StrAppend(&line, "; BACKLOG UNKNOWN: ", QuoteIfNeeded(b.unknown));
  } else if (*b.records == 0) {
    line.append("; backlog 0 records: up to date");
  } else {
    StrAppend(&line, "; backlog ", CountOf(*b.records, "record", "records"), ", ", bytesText(*b.bytes));
    if (q.oldestFile) StrAppend(&line, ", oldest in file ", QuoteIfNeeded(q.oldestSeq));
  }
  StrAppend(&line, q.damagedFiles == 0 ? "; no damaged file"
                                       : StrCat("; ", CountOf(q.damagedFiles, "DAMAGED file", "DAMAGED files")));
  return line;
}

std::string TextReport(const FileReport& report, const TextReportOptions& options) {
  cli::StringSink text;
  cli::StringSink diagnostics;
  Printer out(text, diagnostics, 0);
  WriteTextReport(report, options, out);
  return text.Text();
}

}  // namespace kvd::check
