// kvd-pos's report as one JSON object: the position with the fields of kvd-check's
// `positions` entries, then `plan` (null without -set), `guard` and `written`.
#pragma once

#include <string>

#include "kvd/pos/summary.h"

namespace kvd::pos {

std::string JSONReport(const Summary& s);

}  // namespace kvd::pos
