/*
 * Fixes the header policy of the library's opener, so callers pass none.
 */
#include "kvd/tail/open_file.h"

namespace kvd::tail {

OpenedFile OpenQueueFile(FileSystem& fs, const std::string& path, int64_t now) {
  return kvd::OpenQueueFile(fs, path, HeaderPolicy::Waiting, now);
}

}  // namespace kvd::tail
