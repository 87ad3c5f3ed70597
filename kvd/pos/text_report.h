// kvd-pos's report for a person, in kvd-check's layout: the queue file's path, then a
// label and its values on each line.
#pragma once

#include "kvd/cli/printer.h"
#include "kvd/pos/summary.h"

namespace kvd::pos {

// The position as kvd-check audits it, what stands there, and its lag.
void WritePositionText(const Summary& s, cli::Printer& out);
// The plan, or why the target is refused; with the guard and the undo line once the plan
// was accepted.
void WritePlanText(const Summary& s, cli::Printer& out);

}  // namespace kvd::pos
