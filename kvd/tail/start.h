// Where kvd-tail's output starts in the queue file it opens first: the last N records of
// the first run, record K on, a consumer's position, or a byte offset; and the last N
// records of a queue's files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvd/base/file_system.h"
#include "kvd/base/result.h"
#include "kvd/tail/open_file.h"
#include "kvd/tail/options.h"

namespace kvd::tail {

struct StartPoint {
  // A record boundary, where reading begins, and the number of the record there in the
  // file, counted from its first record.
  int64_t offset = 0;
  int64_t number = 1;
  // Records read and passed over before the first one shown: for a start that the reading
  // has not reached yet (record K of a file that holds fewer), and for the last N records,
  // which are found from a nearby record whose place was kept.
  int64_t skip = 0;
};

// Finds where `start` points in `file`, whose records begin at `dataStart` and which holds
// `size` bytes; a position file is read from the absolute path `start.pos`. The first run
// is read up to the start, or to its end for the last N records, in memory that does not
// grow with N. Fails with a Usage error for a position or offset that is no record
// boundary of the first run and for a position file that cannot be read, its message
// saying why in kvd-check's words, names quoted; and with the read error when the queue
// file cannot be read before the start.
Result<StartPoint> FindStart(File& file, int64_t dataStart, int64_t size, const Start& start, FileSystem& fs);

// A start among a queue's files: the index of the file it is in, that file opened, and
// where in it.
struct QueueStart {
  size_t file = 0;
  StartPoint point;
  OpenedFile opened;
};

// The last `n` records of the queue files `paths` (absolute, in the queue's order), counted
// back from the last file across the ones before while it holds fewer, each file's first
// run read as FindStart reads it. A file gone since the listing counts none; so does the
// last one when `follow` and its header is not whole yet, which is then handed over not
// Ready if no file holds a record. Fails with the error of a file that cannot be opened or
// read, or NotFound when every file is gone.
Result<QueueStart> FindLastInQueue(FileSystem& fs, const std::vector<std::string>& paths, int64_t n, int64_t now,
                                   bool follow);

}  // namespace kvd::tail
