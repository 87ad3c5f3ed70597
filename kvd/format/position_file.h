// A consumer's position file: where it stands in a queue file and how many events it has
// processed. Only ever read.
#pragma once

#include <cstdint>
#include <string>

#include "kvd/base/file_system.h"
#include "kvd/base/result.h"

namespace kvd {

struct Position {
  // Byte offset into the queue file, counted from its first byte.
  int64_t currentOffset = 0;
  uint32_t processedEvents = 0;
};

// Reads the first 12 bytes of the position file at `path`: a signed 64-bit and an
// unsigned 32-bit big-endian number. A file of size 0 reads as offset 0 and count 0.
Result<Position> readPosFile(const std::string& path, FileSystem& fs);

}  // namespace kvd
