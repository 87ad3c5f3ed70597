/*
 * Runs PlanPosition against queue and position files held in memory and compares what it reports
 * with expected text. Given a request, it returns a plan, which describe flattens to one line so
 * that a case can check several parts at once; given none, it reports only where the stored offset
 * lies among the record boundaries and what the audit makes of it. All tests but the last use
 * craftedFile, whose boundaries are 23, 30, 38 and 47, and the expected numbers can be worked out
 * from those four.
 */
#include "kvd/analysis/position_plan.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvd/base/str_cat.h"
#include "kvd/testing/mem_file_system.h"
#include "kvd/testing/queue_file.h"

namespace kvd {
namespace {

using kvd::testing::MemFileSystem;
using kvd::testing::PositionFile;
using kvd::testing::QueueFile;
using Kind = PositionTarget::Kind;
using namespace std::string_literals;

const std::string queuePath = "/q/s.d.m.1.log";
const std::string posPath = "/q/s.d.m.1.pos";

// Records #1 at 23 (7 bytes), #2 at 30 (8), #3 at 38 (9); the first run ends at 47, and a
// torn record follows it.
std::string craftedFile() { return QueueFile({"a", "bb", "ccc"}) + "~\0\0"s; }

// A refused plan is described by its reason and the boundaries around the target, where -1 means
// there is none on that side. An accepted plan lists the new offset and event count, the record
// there, the records skipped and the lag. From offset 30 to record 3 that is "to 38 events 2 #3/9
// skipped 1 lag 1/9": two records lie before 38, one is passed over, and 47 - 38 = 9 bytes remain.
std::string describe(const PositionPlan& plan) {
  if (!plan.refusal.empty()) {
    return StrCat("refused: ", plan.refusal, " [", plan.to.boundaryBefore, " ", plan.to.boundaryAfter, "]");
  }
  std::string out = StrCat("to ", plan.position.currentOffset, " events ", plan.position.processedEvents, " ",
                           plan.to.record ? StrCat("#", plan.to.record->number, "/", plan.to.record->length) : "end",
                           " skipped ", plan.skipped, " lag ", plan.lagRecords, "/", plan.lagBytes);
  if (plan.undoUnchecked) out += " undo unchecked";
  return out;
}

// Skipped counts records from the current position to the target, negative when moving back, and
// is 0 in the cases where either end is off a boundary. The event count comes from the records
// before the target, not from the old position file, so a stored 7 at offset 30 becomes 2 after a
// shift by one; a count in the request overrides it, as 99 does. A shift needs a readable position
// on a boundary, and one of INT64_MAX must be refused without overflowing.
TEST(PlanPositionTest, TargetsAgainstTheRecordBoundaries) {
  const struct {
    const char* label;
    std::optional<std::string> position;  // the position file's bytes, none for a missing one
    // The inner braces hold the target; after it may come an event count and then a flag that lets
    // through an offset off a boundary.
    PlanRequest request;
    std::string want;
  } cases[] = {
      {"start", PositionFile(30, 1), {{Kind::Start}}, "to 23 events 0 #1/7 skipped -1 lag 3/24"},
      {"end", PositionFile(30, 1), {{Kind::End}}, "to 47 events 3 end skipped 2 lag 0/0"},
      {"first record", PositionFile(30, 1), {{Kind::Record, 1}}, "to 23 events 0 #1/7 skipped -1 lag 3/24"},
      {"last record", PositionFile(30, 1), {{Kind::Record, 3}}, "to 38 events 2 #3/9 skipped 1 lag 1/9"},
      {"one past the last record is the end",
       PositionFile(30, 1),
       {{Kind::Record, 4}},
       "to 47 events 3 end skipped 2 lag 0/0"},
      {"two past the last record",
       PositionFile(30, 1),
       {{Kind::Record, 5}},
       "refused: record 5 is past the end: the first run holds 3 records, and record 4 stands for its end [47 -1]"},
      {"record 0", PositionFile(30, 1), {{Kind::Record, 0}}, "refused: records are numbered from 1 [-1 23]"},
      {"first boundary", PositionFile(30, 1), {{Kind::Offset, 23}}, "to 23 events 0 #1/7 skipped -1 lag 3/24"},
      {"last boundary", PositionFile(30, 1), {{Kind::Offset, 47}}, "to 47 events 3 end skipped 2 lag 0/0"},
      {"one past the last boundary, in the torn record",
       PositionFile(30, 1),
       {{Kind::Offset, 48}},
       "refused: offset 48 lies past the end of the intact records at 47 [47 -1]"},
      {"one past the first boundary, inside a record",
       PositionFile(30, 1),
       {{Kind::Offset, 24}},
       "refused: offset 24 lies inside record #1 at offset 23 [23 30]"},
      {"in the header block",
       PositionFile(30, 1),
       {{Kind::Offset, 4}},
       "refused: offset 4 lies before the end of the header block at 23 [-1 23]"},
      {"negative",
       PositionFile(30, 1),
       {{Kind::Offset, -1}},
       "refused: offset -1 lies before the end of the header block at 23 [-1 23]"},
      {"skip the next record", PositionFile(30, 1), {{Kind::Shift, 1}}, "to 38 events 2 #3/9 skipped 1 lag 1/9"},
      {"on to the end", PositionFile(30, 1), {{Kind::Shift, 2}}, "to 47 events 3 end skipped 2 lag 0/0"},
      {"on past the end",
       PositionFile(30, 1),
       {{Kind::Shift, 3}},
       "refused: 3 records on from record 2 is past the end: 2 records lie after it [47 -1]"},
      {"far on",
       PositionFile(30, 1),
       {{Kind::Shift, INT64_MAX}},
       "refused: 9223372036854775807 records on from record 2 is past the end: 2 records lie after it [47 -1]"},
      {"back to the first record", PositionFile(38, 2), {{Kind::Shift, -2}}, "to 23 events 0 #1/7 skipped -2 lag 3/24"},
      {"back one from the end", PositionFile(47, 3), {{Kind::Shift, -1}}, "to 38 events 2 #3/9 skipped -1 lag 1/9"},
      {"back before the first record",
       PositionFile(30, 1),
       {{Kind::Shift, -2}},
       "refused: 2 records back from offset 30 is before the first record: 1 record lies before it [-1 23]"},
      {"a shift mends a count mismatch",
       PositionFile(30, 7),
       {{Kind::Shift, 1}},
       "to 38 events 2 #3/9 skipped 1 lag 1/9"},
      {"no shift from off a boundary",
       PositionFile(31, 1),
       {{Kind::Shift, 1}},
       "refused: a move by records needs a position on a record boundary: offset 31 is not on a record boundary "
       "[30 38]"},
      {"no shift from past the end",
       PositionFile(100, 3),
       {{Kind::Shift, -1}},
       "refused: a move by records needs a position on a record boundary: offset 100 is past the end of the intact "
       "records at 47 [47 -1]"},
      {"no shift from an unreadable file",
       "12345"s,
       {{Kind::Shift, 1}},
       "refused: there is no position to move from: failed to read current offset: unexpected EOF [-1 -1]"},
      {"no shift from a missing file",
       std::nullopt,
       {{Kind::Shift, 1}},
       "refused: there is no position to move from: open /q/s.d.m.1.pos: no such file or directory [-1 -1]"},
      {"a target from off a boundary asks for an unchecked undo",
       PositionFile(31, 1),
       {{Kind::End}},
       "to 47 events 3 end skipped 0 lag 0/0 undo unchecked"},
      {"unchecked restores any offset",
       PositionFile(30, 1),
       {{Kind::Offset, 31}, 9, true},
       "to 31 events 9 #2/8 skipped 0 lag 0/0"},
      {"events given", PositionFile(30, 1), {{Kind::Record, 2}, 99}, "to 30 events 99 #2/8 skipped 0 lag 2/17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MemFileSystem fs;
    fs.AddFile(queuePath, craftedFile());
    // Leaving the file out makes its open fail, which a shift has to report as having no position
    // to move from.
    if (c.position) fs.AddFile(posPath, *c.position);
    // The report lives only inside the lambda, so whatever it holds open is released before the
    // open files are counted below.
    const std::string got = [&] {
      const PositionReport report = PlanPosition(fs, queuePath, posPath, c.request, 0);
      return report.plan ? describe(*report.plan) : "no plan";
    }();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(fs.OpenFiles(), 0);
  }
}

// No request is made, so the report carries the audit and the placed offset but no plan. On a
// boundary both neighbours are that boundary itself, as in 30 30; offset 40 lies in record 3, so
// its neighbours are 38 and 47, with two whole records before it. A wrong event count changes only
// the kind: the offset is still placed.
TEST(PlanPositionTest, ShowPlacesTheCurrentPositionAsTheCheckAuditsIt) {
  const struct {
    const char* label;
    std::string position;
    PositionKind kind;
    std::string want;  // onBoundary, recordsBefore, the nearest boundaries, the record
  } cases[] = {
      {"before a record", PositionFile(30, 1), PositionKind::Ok, "1 1 30 30 #2"},
      {"at the end", PositionFile(47, 3), PositionKind::Ok, "1 3 47 47 none"},
      {"inside a record", PositionFile(40, 2), PositionKind::NotOnBoundary, "0 2 38 47 #3"},
      {"past the end", PositionFile(60, 2), PositionKind::PastEnd, "0 3 47 -1 none"},
      {"miscounted", PositionFile(23, 4), PositionKind::CountMismatch, "1 0 23 23 #1"},
      {"in the header block", PositionFile(0, 0), PositionKind::NotOnBoundary, "0 0 -1 23 none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MemFileSystem fs;
    fs.AddFile(queuePath, craftedFile());
    fs.AddFile(posPath, c.position);
    const PositionReport report = PlanPosition(fs, queuePath, posPath, std::nullopt, 0);
    ASSERT_NE(report.Audit(), nullptr);
    EXPECT_EQ(report.Audit()->kind, c.kind);
    ASSERT_TRUE(report.current.has_value());
    const PlacedOffset& p = *report.current;
    EXPECT_EQ(StrCat(p.onBoundary ? 1 : 0, " ", p.recordsBefore, " ", p.boundaryBefore, " ", p.boundaryAfter, " ",
                     p.record ? StrCat("#", p.record->number) : "none"),
              c.want);
    EXPECT_FALSE(report.plan.has_value());
  }
}

// The position file is opened once, for the audit and the plan alike.
TEST(PlanPositionTest, ReadsEachFileOnce) {
  MemFileSystem fs;
  fs.AddFile(queuePath, craftedFile());
  fs.AddFile(posPath, PositionFile(30, 1));
  // A shift needs the current position, which the audit reads as well, so a second read would show
  // here.
  const PositionReport report = PlanPosition(fs, queuePath, posPath, PlanRequest{{Kind::Shift, 1}}, 0);
  EXPECT_EQ(describe(*report.plan), "to 38 events 2 #3/9 skipped 1 lag 1/9");
  EXPECT_EQ(fs.Opens(), 2);
}

// With no records, the end of the header block at 23 is both the first boundary and the end, so
// both targets must give the same plan, with no record there and no lag.
TEST(PlanPositionTest, AFileWithoutRecordsHasOneBoundary) {
  MemFileSystem fs;
  fs.AddFile(queuePath, QueueFile({}));
  fs.AddFile(posPath, PositionFile(23, 0));
  for (const Kind kind : {Kind::Start, Kind::End}) {
    const PositionReport report = PlanPosition(fs, queuePath, posPath, PlanRequest{{kind}}, 0);
    EXPECT_EQ(describe(*report.plan), "to 23 events 0 end skipped 0 lag 0/0");
  }
}

}  // namespace
}  // namespace kvd
