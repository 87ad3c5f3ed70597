// Replacing a file whose new content is written as it is made, for content too large to
// gather first: the metrics of a directory of many files.
#pragma once

#include <functional>
#include <string>

#include "kvd/base/error.h"
#include "kvd/base/file_system.h"

namespace kvd::check {

// Makes `path` hold what `write` appends, in the steps of ReplaceFileAtomically: a new file
// beside it, with the permission bits of the one it replaces, flushed to disk, closed and
// renamed over `path`, then the directory flushed. A reader finds the old content whole or
// the new content whole; a failure before the rename leaves the old file alone and removes
// the new one. Errors read "replace <path>: <the step's error>".
Error ReplaceFileWritten(FileSystem& fs, const std::string& path, const std::function<Error(WritableFile&)>& write);

}  // namespace kvd::check
