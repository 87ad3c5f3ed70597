// Replacing a file that a reader may open at any moment, with content written as it is
// made: the metrics, too large for a directory of many files to gather first, and made
// afresh on every run.
#pragma once

#include <functional>
#include <string>

#include "kvd/base/error.h"
#include "kvd/base/file_system.h"

namespace kvd::check {

// Makes `path` hold what `write` appends: a new file beside it, with the permission bits of
// the one it replaces, is written, closed and renamed over `path`, so that a reader finds
// the old content whole or the new content whole, never a part. Unlike
// ReplaceFileAtomically nothing is flushed to disk: the flushes would cost more than the
// check of a directory of small files, for content the next run writes again; after a
// system crash the file may hold the previous content, or none. A failure before the rename
// leaves the old file alone and removes the new one. Errors read "replace <path>: <the
// step's error>".
Error ReplaceFileWritten(FileSystem& fs, const std::string& path, const std::function<Error(WritableFile&)>& write);

}  // namespace kvd::check
