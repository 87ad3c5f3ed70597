// Everything a run of kvd-pos has to say, gathered for its text and JSON outputs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kvd/analysis/position_plan.h"

namespace kvd::pos {

struct Summary {
  // Absolute paths.
  std::string queueFile;
  std::string positionFile;
  const PositionReport* report = nullptr;
  // The command that undoes the plan, or why there is none; only with a plan that was not
  // refused.
  std::optional<std::string> undo;
  std::string noUndo;
  // Why the guard refuses, or would refuse a write; empty when it does not, or was not
  // asked.
  std::string guard;
  bool guardChecked = false;
  // What else stands in a write's way, so that a dry run tells it before -write finds it.
  std::vector<std::string> notes;
  bool forced = false;
  bool write = false;
  bool written = false;
};

}  // namespace kvd::pos
