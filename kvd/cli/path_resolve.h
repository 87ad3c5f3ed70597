// Turning a path given on the command line into an absolute, lexically clean path.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "kvd/base/env.h"
#include "kvd/base/error.h"
#include "kvd/base/result.h"

namespace kvd::cli {

// The current directory: $PWD when it is absolute and names the same directory as ".",
// so that paths through symbolic links read as the user sees them; else what the
// system reports.
Result<std::string> WorkingDirectory(Env& env);

// An absolute value is cleaned; a relative one is joined to the working directory first.
// Nothing is tested for existence and symbolic links are left as written.
Result<std::string> ResolvePath(std::string_view value, Env& env);

// The one call through which a command makes its option paths and operands absolute: each
// in place, but the empty text, which names none, and a null pointer, for a value that is
// no path this time. The working directory is looked
// up once, and only when a path is relative.
Error ResolvePaths(std::initializer_list<std::string*> paths, Env& env);
Error ResolvePaths(std::initializer_list<std::vector<std::string>*> lists, std::initializer_list<std::string*> paths,
                   Env& env);

}  // namespace kvd::cli
