// Opening a queue file to read its records: the file held open, its header block whole and
// valid; or why not, telling a file that a writer is still making apart from a bad one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kvd/base/error.h"
#include "kvd/base/file_system.h"

namespace kvd::tail {

struct OpenedFile {
  enum class State {
    // The file is open and stands at its first record.
    Ready,
    // No file has the name.
    Missing,
    // The header block is not whole yet: the file is empty or shorter than its header
    // block says, as when a writer has just made it.
    Unfinished,
    // The file cannot be opened or read, or its header is bad.
    Failed,
  };
  State state = State::Failed;
  // Ready: the file, where its records begin, its size once the header block was read,
  // and which file it is, whatever its name names later.
  std::unique_ptr<File> file;
  int64_t dataStart = 0;
  int64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  // Why it is not Ready; its message names the path.
  Error err;
};

// Opens `path` for reading only when it is a regular file (a FIFO must not make the command
// hang), reads its header block and validates the header at `now` (Env::NowSeconds).
OpenedFile OpenQueueFile(FileSystem& fs, const std::string& path, int64_t now);

}  // namespace kvd::tail
