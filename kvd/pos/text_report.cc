/*
 * Renders a Summary as text in two parts on one Printer: WritePositionText shows the queue, the
 * position and its lag, then WritePlanText shows the refusal, or the move with its guard, notes
 * and undo. The helpers turn offsets, records and counts into phrases, and decide nothing about
 * the plan. The second part leans on the first, naming the current record by its number alone
 * because its full line stands above. Both dereference s.report, its scan and its audit untested,
 * so the caller must have them in place.
 */
#include "kvd/pos/text_report.h"

#include <string>
#include <string_view>

#include "kvd/base/str_cat.h"
#include "kvd/cli/findings.h"
#include "kvd/cli/number_text.h"
#include "kvd/cli/position_report.h"
#include "kvd/cli/quote.h"

namespace kvd::pos {
namespace {

using cli::AddFinding;
using cli::AddFindingMore;
using cli::CountOf;
using cli::GroupThousands;
using cli::Percent;
using cli::Printer;
using cli::QuoteIfNeeded;

std::string bytesText(int64_t bytes) { return CountOf(bytes, "byte", "bytes"); }

// Groups the digits, where recordLine leaves its numbers plain.
std::string offsetText(int64_t offset) { return StrCat("offset ", GroupThousands(offset)); }

// kvd-dump's record line, without its payload.
std::string recordLine(const RecordSpan& r) {
  return StrCat("#", r.number, " offset=", r.offset, " length=", r.length);
}

// What stands at an offset: the record it is before, or where else it lies.
std::string whereText(const PlacedOffset& p, const ScanResult& scan) {
  // A boundary is settled first, so having no record there can only mean the end. Off a boundary,
  // the header block is tested before the record, and what is left lies past firstRunEnd.
  if (p.onBoundary) return p.record ? StrCat("before ", recordLine(*p.record)) : "at the end of the intact records";
  if (p.offset < scan.dataStart) return StrCat("in the header block, which ends at ", offsetText(scan.dataStart));
  if (p.record) return StrCat("inside ", recordLine(*p.record));
  return StrCat("past the end of the intact records at ", offsetText(scan.firstRunEnd));
}

// The same, by the record's number alone, where its line was shown above.
std::string shortWhere(const PlacedOffset& p, const ScanResult& scan) {
  // Keeps the order of tests in whereText, so that both name the same place for the same offset.
  if (p.onBoundary) return p.record ? StrCat("before #", p.record->number) : "at the end";
  if (p.offset < scan.dataStart) return "in the header block";
  if (p.record) return StrCat("inside #", p.record->number);
  return "past the end";
}

// The share is of records, not bytes: a lag of 5 with a total of 20 is 25 percent. Callers pass
// the scan's record count as total, which keeps the lags before and after a move comparable.
std::string lagText(int64_t records, int64_t bytes, int64_t total) {
  return StrCat(CountOf(records, "record", "records"), " (", Percent(records, total), "), ", bytesText(bytes));
}

// A negative boundary means there is none on that side, while 0 counts as one: -1 and 64 name only
// 64, with none before it. With neither the text is empty, and callers then print no line.
std::string nearestText(const PlacedOffset& to) {
  const bool before = to.boundaryBefore >= 0;
  const bool after = to.boundaryAfter >= 0;
  if (before && after) {
    return StrCat("nearest boundaries: ", offsetText(to.boundaryBefore), " and ", offsetText(to.boundaryAfter));
  }
  if (before) return StrCat("nearest boundary: ", offsetText(to.boundaryBefore), ", none after it");
  if (after) return StrCat("nearest boundary: ", offsetText(to.boundaryAfter), ", none before it");
  return "";
}

// The place is added only when the report has one for the current position; otherwise the stored
// numbers stand alone.
std::string fromText(const Summary& s) {
  const PositionAudit& audit = *s.report->Audit();
  if (!audit.position) return StrCat("no position: ", QuoteIfNeeded(audit.error));
  const Position& at = *audit.position;
  std::string text = StrCat(offsetText(at.currentOffset), ", processed_events ", GroupThousands(at.processedEvents));
  if (s.report->current) StrAppend(&text, ", ", shortWhere(*s.report->current, *s.report->check.scan));
  return text;
}

// Needs report.current, and both places on a boundary, which WritePlanText checks before calling.
// The sign of plan.skipped gives the direction: above zero records are skipped, below zero they
// are replayed.
std::string movedText(const PositionPlan& plan, const PositionReport& report) {
  const int64_t n = plan.skipped < 0 ? -plan.skipped : plan.skipped;
  if (n == 0) return "no record skipped or replayed";
  const std::string_view verb = plan.skipped > 0 ? "skips " : "replays ";
  // One record is the poison record case: show which.
  if (n == 1) {
    // The record concerned follows the earlier of the two places: the current one when skipping,
    // the target when replaying. Moving from before #5 to before #6 skips #5, and the way back
    // replays it. Without a record here, the range below still gives its number.
    const std::optional<RecordSpan>& one = plan.skipped > 0 ? report.current->record : plan.to.record;
    if (one) return StrCat(verb, "1 record: ", recordLine(*one));
  }
  // recordsBefore counts the records ahead of a place, so the first one touched is one higher.
  // From 4 before to 7 before, n is 3 and the range is #5 to #7; going back from 7 to 4 gives the
  // same range, replayed.
  const int64_t first = (plan.skipped > 0 ? report.current->recordsBefore : plan.to.recordsBefore) + 1;
  return StrCat(verb, CountOf(n, "record", "records"), ": #", first, " to #", first + n - 1);
}

// The consumer's place among the queue's files, and what it has still to read across them.
void addQueue(Printer& out, const QueuePlace& q) {
  // q.current counts from 0, so index 2 among 5 files reads as file 3 of 5.
  std::string place =
      StrCat(QuoteIfNeeded(q.name), " in ", QuoteIfNeeded(q.directory), ": file ", q.current + 1, " of ", q.files);
  StrAppend(&place, q.started ? ", the last with a position file" : "; none has a position file: not started");
  AddFinding(out, "queue", place);
  const QueueBacklog& b = q.backlog;
  // Returning here keeps the dereferences below valid. Only records is tested, so bytes must be
  // set whenever records is.
  if (!b.records) {
    AddFindingMore(out, StrCat("backlog unknown: ", QuoteIfNeeded(b.unknown)));
    return;
  }
  std::string backlog = StrCat("backlog ", CountOf(*b.records, "record", "records"), ", ", bytesText(*b.bytes));
  if (q.later > 0)
    StrAppend(&backlog, ", ", CountOf(static_cast<int64_t>(q.later), "later file", "later files"), " included");
  AddFindingMore(out, backlog);
}

}  // namespace

void WritePositionText(const Summary& s, Printer& out) {
  const PositionReport& report = *s.report;
  const ScanResult& scan = *report.check.scan;
  const PositionAudit& audit = *report.Audit();
  out.Line(QuoteIfNeeded(s.queueFile));
  if (s.queue) addQueue(out, *s.queue);
  // Only a note, since the header could still be read; pos ends the run earlier when it could not.
  if (!report.check.headerError.Ok()) AddFinding(out, "note", QuoteIfNeeded(report.check.headerError.Message()));
  cli::AddPositionFindings(out, s.positionFile, audit);
  if (audit.position) {
    // Lag is shown for these two kinds only. WritePlanText and refuseOtherFile make the same test,
    // so a change here belongs there too.
    const bool measured = audit.kind == PositionKind::Ok || audit.kind == PositionKind::CountMismatch;
    if (report.current) AddFindingMore(out, whereText(*report.current, scan));
    if (measured) AddFindingMore(out, StrCat("lag ", lagText(audit.lagRecords, audit.lagBytes, scan.records)));
  }
  // Outside the branch above, so that a file holding no position also tells why.
  if (!audit.error.empty()) AddFindingMore(out, QuoteIfNeeded(audit.error));
  if (report.current && !report.current->onBoundary) {
    if (const std::string nearest = nearestText(*report.current); !nearest.empty()) AddFindingMore(out, nearest);
  }
}

void WritePlanText(const Summary& s, Printer& out) {
  const PositionReport& report = *s.report;
  const PositionPlan& plan = *report.plan;
  const ScanResult& scan = *report.check.scan;
  // A refused plan ends here because plan in run.cc prints it before the undo, guard and notes are
  // gathered.
  if (!plan.refusal.empty()) {
    AddFinding(out, "refused", QuoteIfNeeded(plan.refusal));
    if (const std::string nearest = nearestText(plan.to); !nearest.empty()) AddFindingMore(out, nearest);
    return;
  }
  AddFinding(out, "plan", StrCat("from ", fromText(s)));
  AddFindingMore(out, StrCat("to   ", offsetText(plan.position.currentOffset), ", processed_events ",
                             GroupThousands(plan.position.processedEvents), ", ", whereText(plan.to, scan)));
  // movedText counts whole records between two boundaries and dereferences report.current, so the
  // line is left out when either end is off a boundary or the current place is unknown.
  if (report.current && report.current->onBoundary && plan.to.onBoundary) AddFindingMore(out, movedText(plan, report));
  const PositionAudit& audit = *report.Audit();
  const bool measured = audit.kind == PositionKind::Ok || audit.kind == PositionKind::CountMismatch;
  // Reads as the old lag, then the new one; when the old one was not measured, only the new one is
  // shown.
  if (plan.to.onBoundary) {
    AddFindingMore(
        out, StrCat("lag ", measured ? StrCat(lagText(audit.lagRecords, audit.lagBytes, scan.records), ", then ") : "",
                    lagText(plan.lagRecords, plan.lagBytes, scan.records)));
  }
  // False when pos prints the plan after a failed snapshot: the guard was not asked, so nothing
  // may be said of it.
  if (s.guardChecked) {
    // A refusal shows in a dry run too, before -write meets it. Without one, a warning narrows the
    // claim to what the guard could see.
    if (!s.guard.empty()) {
      AddFinding(out, "guard", StrCat(s.forced ? "forced past: " : "REFUSES: ", s.guard));
    } else if (s.guardWarning.empty()) {
      AddFinding(out, "guard", "clear: no process holds the file, and it has not just changed");
    } else {
      AddFinding(out, "guard",
                 "clear as far as it could see: no process seen holding the file, and it has not just changed");
    }
    // Follows a refusal as well as a clear result.
    if (!s.guardWarning.empty()) AddFindingMore(out, s.guardWarning);
  }
  for (const std::string& note : s.notes) AddFinding(out, "note", note);
  AddFinding(out, "undo", s.undo ? *s.undo : s.noUndo);
}

}  // namespace kvd::pos
