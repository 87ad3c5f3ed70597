/*
 * Adds up a queue's files one at a time and places its consumer among them. Add keeps running
 * totals and two records, the last file with a position file and the sum of the files after it, so
 * files must come in queue order. Summary hands both to ComputeBacklog and turns the index of the
 * oldest file back into a path.
 */
#include "kvd/check/queue_summary.h"

#include <utility>
#include <vector>

#include "kvd/format/queue_order.h"

namespace kvd::check {
namespace {

std::string_view seqOf(std::string_view path) { return QueueNameFields(path.substr(path.rfind('/') + 1))[3]; }

}  // namespace

QueueTally::QueueTally(std::string directory, std::string name) {
  sums_.directory = std::move(directory);
  sums_.name = std::move(name);
}

void QueueTally::Add(const QueueFileFacts& file) {
  ++sums_.files;
  sums_.bytes += file.size;
  sums_.damagedFiles += file.damaged;
  const BacklogFile& f = file.backlog;
  if (f.scanned) sums_.records += f.records;
  if (f.position) {
    current_ = f;
    later_.reset();
    laterOldest_.clear();
    sums_.currentFile = std::string(file.path);
    sums_.currentSeq = std::string(seqOf(file.path));
    sums_.offset = f.position->position ? std::optional(f.position->position->currentOffset) : std::nullopt;
    sums_.positionModified = file.positionModified;
    return;
  }
  // One file without a scan marks the whole later sum as unscanned, until a newer position file
  // resets it.
  if (!later_) later_.emplace().scanned = true;
  if (!f.scanned) {
    later_->scanned = false;
    return;
  }
  later_->records += f.records;
  later_->firstRunEnd += f.firstRunEnd - f.dataStart;
  if (laterOldest_.empty() && f.records > 0) {
    laterOldest_ = std::string(file.path);
    laterOldestSeq_ = std::string(seqOf(file.path));
    later_->createdTime = f.createdTime;
  }
}

QueueSummary QueueTally::Summary() const {
  QueueSummary s = sums_;
  std::vector<BacklogFile> files;
  if (current_) files.push_back(*current_);
  if (later_) files.push_back(*later_);
  s.backlog = ComputeBacklog(files);
  if (s.backlog.oldest) {
    // Index 0 means the current file only when there is one; otherwise it is the later sum.
    if (current_ && *s.backlog.oldest == 0) {
      s.oldestFile = s.currentFile;
      s.oldestSeq = s.currentSeq;
      s.oldestCreated = current_->createdTime;
    } else {
      s.oldestFile = laterOldest_;
      s.oldestSeq = laterOldestSeq_;
      s.oldestCreated = later_->createdTime;
    }
  }
  s.backlog.current.reset();
  s.backlog.oldest.reset();
  return s;
}

}  // namespace kvd::check
