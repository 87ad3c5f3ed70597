// kvd-check's machine-readable report: one JSON Lines object per queue file.
#pragma once

#include <string>

#include "kvd/check/queue_summary.h"
#include "kvd/check/report.h"

namespace kvd::check {

// The report as one line of JSON ending in "\n". Field names are fixed once published;
// new ones may be added, never renamed. Values that do not apply are null rather than
// left out, so that every object has the same fields (but `stats`, present only with
// `withStats`, and `salvage`, only when a copy was attempted). Strings are valid UTF-8
// whatever bytes paths and messages hold: a byte that starts no valid sequence becomes
// U+FFFD, and a path that is not valid UTF-8 has its exact bytes in base64 beside it.
std::string JSONReport(const FileReport& report, bool withStats);

// A queue's summary as one line of JSON ending in "\n", told apart from the files' objects
// by its member `queue` (source.dest.method), which theirs never have; unknown values are
// null. `nowSeconds` is the clock the position's age is taken by.
std::string QueueJSONReport(const QueueSummary& queue, int64_t nowSeconds);

}  // namespace kvd::check
