// A queue's summary: its files, records and bytes, where its consumer stands by the backlog
// rule, and how many of its files are damaged. Gathered file by file in the queue's order,
// in the same few hundred bytes however many files the queue has.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kvd/analysis/queue_backlog.h"

namespace kvd::check {

struct QueueSummary {
  // Absolute and lexically clean.
  std::string directory;
  // source.dest.method
  std::string name;
  int64_t files = 0;
  // The intact records of the files' first runs.
  int64_t records = 0;
  // The files' sizes.
  int64_t bytes = 0;
  // Files of status 4.
  int64_t damagedFiles = 0;
  // The consumer's current file (the last with a position file), its path and sequence
  // field; none when it has not started.
  std::optional<std::string> currentFile;
  std::string currentSeq;
  // The offset its position file holds, unless it cannot be read.
  std::optional<int64_t> offset;
  // When the position file's content last changed, nanoseconds since the Unix epoch.
  std::optional<int64_t> positionModified;
  // Its records, bytes or why they are unknown; `current` and `oldest` are left to the
  // members here.
  QueueBacklog backlog;
  // The first file holding a record still to read, and its header's creation time.
  std::optional<std::string> oldestFile;
  std::string oldestSeq;
  int64_t oldestCreated = 0;
};

// What the summary takes of one file.
struct QueueFileFacts {
  // Absolute.
  std::string_view path;
  int64_t size = 0;
  bool damaged = false;
  BacklogFile backlog;
  std::optional<int64_t> positionModified;
};

class QueueTally {
 public:
  QueueTally(std::string directory, std::string name);
  // The queue's next file, in the queue's order. A file that is gone is left out.
  void Add(const QueueFileFacts& file);
  QueueSummary Summary() const;

 private:
  QueueSummary sums_;
  // The backlog rule over two files at most: the current one, and the later ones added up
  // into one, since what lies before the current file counts for nothing.
  std::optional<BacklogFile> current_;
  std::optional<BacklogFile> later_;
  std::string laterOldest_;
  std::string laterOldestSeq_;
};

}  // namespace kvd::check
