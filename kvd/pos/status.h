// kvd-pos's exit statuses are the commands' one table.
#pragma once

#include "kvd/cli/status.h"

namespace kvd::pos {

using cli::statusFile;
using cli::StatusOf;
using cli::statusOK;
using cli::statusPosition;
using cli::statusUsage;

}  // namespace kvd::pos
