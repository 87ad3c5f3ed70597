// Everything a run of kvd-pos has to say, gathered for its text and JSON outputs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kvd/analysis/position_plan.h"
#include "kvd/analysis/queue_backlog.h"

namespace kvd::pos {

// With a QUEUE operand: the consumer's place in the queue, whose current file the rest of
// the summary is about.
struct QueuePlace {
  std::string name;
  std::string directory;
  size_t files = 0;
  // The current file, from 0, and its sequence field.
  size_t current = 0;
  std::string seq;
  // No file of the queue has a position file: the current file is the first.
  bool started = false;
  QueueBacklog backlog;
  // Files after the current one, whose records the backlog counts.
  size_t later = 0;
};

struct Summary {
  // Absolute paths.
  std::string queueFile;
  std::string positionFile;
  const PositionReport* report = nullptr;
  std::optional<QueuePlace> queue;
  // The command that undoes the plan, or why there is none; only with a plan that was not
  // refused.
  std::optional<std::string> undo;
  std::string noUndo;
  // Why the guard refuses, or would refuse a write; empty when it does not, or was not
  // asked.
  std::string guard;
  // What the guard could not see, though it does not refuse for it.
  std::string guardWarning;
  bool guardChecked = false;
  // What else stands in a write's way, so that a dry run tells it before -write finds it.
  std::vector<std::string> notes;
  bool forced = false;
  bool write = false;
  bool written = false;
};

}  // namespace kvd::pos
