// Turning a path given on the command line into an absolute, lexically clean path.
#pragma once

#include <string>
#include <string_view>

#include "kvd/base/env.h"
#include "kvd/base/result.h"

namespace kvd::cli {

// The current directory: $PWD when it is absolute and names the same directory as ".",
// so that paths through symbolic links read as the user sees them; else what the
// system reports.
Result<std::string> WorkingDirectory(Env& env);

// An absolute value is cleaned; a relative one is joined to the working directory first.
// Nothing is tested for existence and symbolic links are left as written.
Result<std::string> ResolvePath(std::string_view value, Env& env);

}  // namespace kvd::cli
