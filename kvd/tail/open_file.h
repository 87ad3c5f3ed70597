// Opening a queue file to follow: the library's opener under its Waiting policy, which
// tells a file that a writer is still making apart from a bad one.
#pragma once

#include <cstdint>
#include <string>

#include "kvd/base/file_system.h"
#include "kvd/format/queue_file.h"

namespace kvd::tail {

using OpenedFile = OpenedQueueFile;

// OpenQueueFile(fs, path, HeaderPolicy::Waiting, now).
OpenedFile OpenQueueFile(FileSystem& fs, const std::string& path, int64_t now);

}  // namespace kvd::tail
