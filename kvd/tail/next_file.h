// The file a queue's writer moves on to after the one it has been writing.
#pragma once

#include <optional>
#include <string>

#include "kvd/base/file_system.h"

namespace kvd::tail {

// The regular file in the directory of `path` whose name is the least, in kvd-check's
// order (QueueFileOrder), of the queue file names with the same source, destination and
// method as `path`'s and a greater fourth field. Nothing when there is none, when the name
// of `path` is no queue file name, or when the directory cannot be listed.
std::optional<std::string> NextQueueFile(FileSystem& fs, const std::string& path);

}  // namespace kvd::tail
