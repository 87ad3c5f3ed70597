// Checking a whole queue file: its header block, its records and the consumer position
// files that go with it. Queue files carry no checksum, so only framing and plausibility
// can be checked: a record whose payload bytes were changed in place still reads as intact.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvd/analysis/offset_locator.h"
#include "kvd/analysis/scan.h"
#include "kvd/base/error.h"
#include "kvd/base/file_system.h"
#include "kvd/base/result.h"
#include "kvd/format/position_file.h"
#include "kvd/format/queue_file.h"

namespace kvd {

// The verdict on a consumer's position file.
enum class PositionKind {
  Ok,
  // The position file cannot be read.
  Unreadable,
  // The offset lies past the end of the first run.
  PastEnd,
  // The offset lies within the first run but not on a record boundary.
  NotOnBoundary,
  // processed_events differs from the number of records before the offset.
  CountMismatch,
};

// "ok", "unreadable", "past_end", "not_on_boundary", "count_mismatch".
std::string_view PositionKindName(PositionKind kind);

struct PositionAudit {
  std::string path;
  PositionKind kind = PositionKind::Ok;
  // Why the file is unreadable (the texts of the dump command's position step) or how it
  // disagrees; empty when it is ok.
  std::string error;
  // What the file holds, unless it is unreadable.
  std::optional<Position> position;
  // With Ok and CountMismatch: the first run's records before the offset, and the
  // consumer's lag, the records and bytes from the offset to the end of the first run.
  int64_t recordsBefore = 0;
  int64_t lagRecords = 0;
  int64_t lagBytes = 0;
};

// Judges a position file's content, read or not, against a scan that located its offset.
PositionAudit AuditPosition(std::string path, const Result<Position>& read, const ScanResult& scan,
                            const LocatedOffset& located);

// What a check of one queue file found.
struct QueueFileCheck {
  std::string path;
  // The file that was checked, still open, so that a copy or a look at the bytes around a
  // break reads the very file that was checked, whatever its name names by then. Closed
  // when the check goes; null when it could not be opened.
  std::unique_ptr<File> file;
  // Why the file could not be opened or its size taken; the rest is then empty.
  Error openError;
  // The file's size when it was opened: the end of the data.
  int64_t size = 0;
  // Whether the header block could be read and decoded; when not, `headerError` says why
  // and there is no record scan.
  bool headerRead = false;
  // Why the header block is unreadable, or the validation it failed ("invalid maxCount",
  // "invalid ttl"); a header that fails validation is still decoded and its records
  // scanned.
  Error headerError;
  HeaderBlock header;
  // outdateTime lies before the time of the check.
  bool expired = false;
  std::optional<ScanResult> scan;
  // One per position file, in the order given; empty when there is no scan.
  std::vector<PositionAudit> positions;
};

struct CheckOptions {
  ScanOptions scan;
  // The position files to audit against the queue file; their offsets are placed among
  // the record boundaries as the records are scanned, through scan.boundaries, which the
  // check sets to its locator.
  std::vector<std::string> positionFiles;
  // What each of positionFiles holds, one for each, when the caller has read them already
  // (ReadPositionFile), so that they are not read again; empty to have the check read them.
  std::vector<Result<Position>> readPositions;
  // The locator that the positions' offsets are placed with, when the caller has more to
  // place in the same pass over the records; the check adds its watches to it. Null for
  // one of the check's own.
  OffsetLocator* locator = nullptr;
  // The time the header is judged at, whole seconds since the Unix epoch: the environment's
  // (Env::NowSeconds), so that a run has one wall clock.
  int64_t now = 0;
};

// Opens the queue file at `path` (its name need not follow the naming grammar) as
// OpenQueueFile's Lenient policy does, scans its records and audits the position files.
// Never writes; closes every file it opens.
QueueFileCheck CheckQueueFile(FileSystem& fs, const std::string& path, const CheckOptions& options);

}  // namespace kvd
