// Where a queue's consumer stands and what it has still to read: the one rule every command
// applies. The consumer reads the queue's files in order and keeps its position file beside
// the file it is reading, so the queue's current position is that of its last file, in the
// queue's order, that has a position file. Its backlog is the rest of that file's first run
// and the first runs of every later file; earlier files are behind it, whatever their own
// position files say. Without any position file the consumer has not started and every
// record is still to read. A current position that disagrees with its file (unreadable, not
// on a boundary, past the end), or a file to count that could not be read, makes the
// backlog unknown: never 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kvd/analysis/queue_check.h"
#include "kvd/format/record_breaks.h"

namespace kvd {

// What the rule needs of one of the queue's files, in the queue's order.
struct BacklogFile {
  // The file's first run was read (ScanResult): where its records begin and end, and how
  // many it holds. A file that could not be opened or whose header block is unreadable
  // has none.
  bool scanned = false;
  int64_t dataStart = 0;
  int64_t firstRunEnd = 0;
  int64_t records = 0;
  // The header's creation time, whole seconds since the Unix epoch.
  int64_t createdTime = 0;
  // The audit of its position file, when it has one.
  std::optional<PositionAudit> position;
};

// The facts of a checked file that the rule takes, `audit` its sibling position file's.
BacklogFile BacklogFileOf(const QueueFileCheck& check, const PositionAudit* audit);

struct QueueBacklog {
  // The file whose position file is the consumer's current position; none when the
  // consumer has not started.
  std::optional<size_t> current;
  // The records and bytes still to read (with their prefixes, as offsets count them);
  // none when they cannot be known, and then `unknown` says why.
  std::optional<int64_t> records;
  std::optional<int64_t> bytes;
  std::string unknown;
  // The first file that holds a record still to read; none when nothing is left or the
  // backlog is unknown.
  std::optional<size_t> oldest;
};

QueueBacklog ComputeBacklog(const std::vector<BacklogFile>& files);

// The torn or zero tail that ends a file and that no writer will finish, the queue having a
// later file, which its writer has moved on to; null when there is none.
const Break* AbandonedTail(const ScanResult& scan, bool laterFile);

// What an abandoned tail is, in the words every command uses: "abandoned tail: the torn
// record #3 at offset 4096, 17 bytes of it there, was left when the writer moved on to a
// later file and will never be whole", or for zeros "abandoned tail: 512 bytes of zeros at
// offset 4096 were left when the writer moved on to a later file and will never be a record".
std::string AbandonedTailWords(const Break& tail);

}  // namespace kvd
