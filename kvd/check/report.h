// What kvd-check found about one queue file, and the exit status it earns.
#pragma once

#include <optional>
#include <string>

#include "kvd/analysis/queue_check.h"
#include "kvd/analysis/salvage.h"
#include "kvd/check/stats.h"
#include "kvd/cli/status.h"

namespace kvd::check {

// Exit statuses, from the commands' one table; the highest over all files wins.
inline constexpr int statusClean = cli::statusOK;
using cli::statusPosition;
using cli::statusTail;
using cli::statusUsage;
// Damage, an abandoned tail, an unreadable header, a header that fails validation, a file
// that cannot be opened or read.
inline constexpr int statusDamage = cli::statusFile;

struct FileReport {
  // Absolute and lexically clean.
  std::string path;
  // The file name follows the queue file naming grammar.
  bool nameOK = true;
  // Its queue has a later file: a torn or zero tail it ends in is abandoned.
  bool laterFile = false;
  QueueFileCheck check;
  // With -stats, when the records were scanned.
  std::optional<PayloadStats> stats;
  // With -salvage, for a file that needed a copy.
  std::optional<SalvageReport> salvage;
  int status = statusClean;
};

// The status a file's findings earn, `laterFile` telling whether its queue has a later file.
int FileStatus(const QueueFileCheck& check, bool laterFile);

// The tail the file ends in that no writer will finish; null when there is none.
const Break* AbandonedTailOf(const FileReport& report);

}  // namespace kvd::check
