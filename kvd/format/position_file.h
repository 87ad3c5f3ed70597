// A consumer's position file: where it stands in a queue file and how many events it has
// processed. Its reader, its encoder and a writer that replaces it safely.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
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
// unsigned 32-bit big-endian number. A file of size 0 reads as offset 0 and count 0. Only
// a regular file is opened (FileSystem::OpenRegular), so that a FIFO cannot make the reader
// wait; a directory is refused before anything is read from it, in the words its read
// would have failed with ("failed to read current offset: read <path>: is a directory"),
// which kvd-dump's warning has always shown. Every other failure reads as kvd-dump warns
// with it: the open's error unchanged, "failed to stat pos file: ...", "failed to read
// current offset: ...", "failed to read processed events count: ...".
Result<Position> ReadPositionFile(FileSystem& fs, const std::string& path);
// The same from a position file already open, at its start.
Result<Position> ReadPosition(File& file);

// The 12 bytes that ReadPositionFile reads back as `position`.
std::array<uint8_t, 12> EncodePosition(const Position& position);

// A writer's own looks around the rename that replaces a position file, as
// ReplaceOptions::beforeRename and afterRename take them: kvd-pos takes its lock and sees
// whether a running consumer changed the file there.
struct PositionWriteChecks {
  std::function<Error()> beforeRename;
  std::function<Error()> afterRename;
};

// Replaces the position file at `path` with one holding `position`, so that a consumer
// reading it, even after a crash, finds the old position or the new one, never a torn
// file (ReplaceFileAtomically). The file stays as its consumer had it: the file a symbolic
// link names is replaced and the link stays, the owner, group and permission bits are kept
// (which fails for a file of another user unless privileged), and the new content is read
// back. A file with a second name (a hard link) is refused, since a rename would give only
// one of the names the new position.
Error WritePositionFile(FileSystem& fs, const std::string& path, const Position& position,
                        const PositionWriteChecks& checks = {});

}  // namespace kvd
