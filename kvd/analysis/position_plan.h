// Moving a consumer's position: a target named the way an operator thinks of it (the start,
// the end, a record, an offset, some records on or back), placed among the record
// boundaries of the queue file's first run and refused, never clamped, when it is not one
// of them. The same scan and audit as kvd-check's, so that the two always agree on where a
// position stands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kvd/analysis/queue_check.h"
#include "kvd/base/file_system.h"
#include "kvd/format/position_file.h"

namespace kvd {

struct PositionTarget {
  enum class Kind {
    // Before the first record.
    Start,
    // After the last intact record of the first run.
    End,
    // Before record `value`, numbered from 1; one past the last record is the end.
    Record,
    // The offset `value`, which must be a boundary of the first run.
    Offset,
    // `value` records after the current position, or before it when negative.
    Shift,
  };
  Kind kind = Kind::Start;
  int64_t value = 0;
};

// Where an offset stands among the first run's boundaries, as the locator places it.
using PlacedOffset = LocatedOffset;

struct PlanRequest {
  PositionTarget target;
  // processed_events for the new position; the records before it without.
  std::optional<uint32_t> events = std::nullopt;
  // Take an Offset target as it stands, boundary or not: for restoring a position that was
  // not one, and for nothing else.
  bool unchecked = false;
};

struct PositionPlan {
  // Why the target is refused; empty when it is accepted. The nearest boundaries on each
  // side of a refused target are those of `to`, -1 where there is none.
  std::string refusal;
  PlacedOffset to;
  // What the position file is to hold.
  Position position;
  // The records from the current position to the new one: skipped when positive, to be
  // replayed when negative; 0 when the current position is no boundary.
  int64_t skipped = 0;
  // The consumer's lag once moved: records and bytes to the end of the first run.
  int64_t lagRecords = 0;
  int64_t lagBytes = 0;
  // The current position is no target a checked move could name (it is unreadable, not
  // on a boundary, past the end), so that going back to it needs PlanRequest::unchecked.
  bool undoUnchecked = false;
};

struct PositionReport {
  // The queue file's check, with the audit of the position file as its one position.
  QueueFileCheck check;
  // The position file's audit: check.positions[0] once the records were scanned.
  const PositionAudit* Audit() const { return check.positions.empty() ? nullptr : &check.positions[0]; }
  // Where the current position stands, when the file could be read.
  std::optional<PlacedOffset> current;
  // With a request, once the records were scanned.
  std::optional<PositionPlan> plan;
};

// Checks the queue file at `queuePath` and the position file at `positionPath` as
// kvd-check does (CheckOptions::now is the time the header is judged at), places the
// current position and, with a request, plans the move. Reads each file once, the queue
// file's records twice for a target some records back; never writes.
PositionReport PlanPosition(FileSystem& fs, const std::string& queuePath, const std::string& positionPath,
                            const std::optional<PlanRequest>& request, int64_t now);

}  // namespace kvd
