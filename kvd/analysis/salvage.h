// Writing a repaired copy of a queue file: its header block and every intact record, in
// file order, leaving out what is damaged, with the consumer's position carried over when
// it can be. The original is never changed.
#pragma once

#include <cstdint>
#include <string>

#include "kvd/analysis/queue_check.h"
#include "kvd/base/error.h"
#include "kvd/base/file_system.h"

namespace kvd {

struct SalvageReport {
  // The copy, DIR/<the queue file's name>.
  std::string copyPath;
  // The translated position file beside it; empty when none was written.
  std::string positionPath;
  // Whether the copy is complete under copyPath; without, nothing is there.
  bool copied = false;
  // What the copy holds and what it leaves out, when it was made.
  int64_t keptRecords = 0;
  int64_t keptBytes = 0;
  int64_t droppedBytes = 0;
  // Why the copy could not be made.
  Error err = {};
  // Why the copy's position file could not be written, the copy itself being complete.
  Error positionErr = {};
};

// Whether a checked file needs a copy: it has a break of any kind, a torn or zero tail
// included. A file without a record scan has nothing to keep.
bool NeedsSalvage(const QueueFileCheck& check);

// Writes the copy of the checked file into the directory `dir`, reading the file the check
// holds open again, up to the end the check took, whatever its name names by then; a file
// changed in place since (cut shorter, another header block, other records or breaks)
// gets no copy. The copy and its position file are written through `fs`, each under a
// temporary name first and given its own only when whole and on disk, never over anything
// (CreateFileAtomically), with the permission bits of the file it copies, never more.
SalvageReport Salvage(FileSystem& fs, const QueueFileCheck& check, const std::string& dir);

}  // namespace kvd
