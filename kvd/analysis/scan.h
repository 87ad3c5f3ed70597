// Scanning a queue file's records from front to back: the runs of intact records, where and
// how each run ends, and where intact records begin again after damage. A loop over the
// record reader, which judges the breaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvd/base/error.h"
#include "kvd/base/file_system.h"
#include "kvd/format/queue_file.h"
#include "kvd/format/record_reader.h"

namespace kvd {

// One intact record, as a scan hands it to ScanOptions::onRecord.
struct ScannedRecord {
  // Among all intact records of the file, in file order, from 1.
  int64_t number = 0;
  int64_t offset = 0;
  // Whether the record belongs to the first run, the records a listing of the whole
  // file shows.
  bool firstRun = true;
  // Valid only during the call.
  std::span<const uint8_t> payload;
};

// Told where the first run's record boundaries lie (where the records begin, and where each
// of its records ends), for placing offsets among them as the position audit does.
class BoundaryWatcher {
 public:
  virtual ~BoundaryWatcher() = default;
  // The next offset to place; INT64_MAX once none is left. The scan tells only of the
  // boundaries around it, so that watching costs one comparison a record.
  virtual int64_t Watched() const = 0;
  // No boundary of the first run lies strictly between `boundary`, at or before which
  // `recordsBefore` of its records end, and `following`; INT64_MAX past the last one.
  virtual void Gap(int64_t boundary, int64_t recordsBefore, int64_t following) = 0;
};

struct ScanOptions {
  // Bytes of context kept on each side of a break, at most maxContextBytes.
  size_t contextBytes = 32;
  // Breaks kept in detail; every break is counted. Bounds memory on files that are damaged
  // throughout.
  size_t maxBreaks = 1000;
  // Told of the first run's record boundaries, when set.
  BoundaryWatcher* boundaries = nullptr;
  // Ends the scan as soon as `boundaries` has nothing left to place (Watched() gives
  // INT64_MAX), for a caller that wants no more than that, such as a start at an offset in
  // a file of any size: the records past it are not read (but for the rest of the read
  // that reached it), nor anything past the first run, whose end is then judged from its
  // own bytes (RecordReaderOptions::lookPastBreaks off). ScanResult::stopped says whether it
  // ended before the first run did.
  bool stopOncePlaced = false;
  // Called for every intact record, in file order. Without it payloads are still read, so
  // that every byte of the file is, but not gathered when they span reads.
  std::function<void(const ScannedRecord&)> onRecord;
  // Called now and then with the bytes scanned so far and the end, and once when the scan
  // is over.
  std::function<void(int64_t done, int64_t end)> onProgress;
  // The bytes read from the file at a time (RecordReaderOptions::readBuffer); records that
  // fit in it reach onRecord without a copy.
  size_t readBuffer = RecordReaderOptions().readBuffer;
};

struct ScanResult {
  // Where the records begin: the end of the header block.
  int64_t dataStart = 0;
  // The end of the data: the file's size when the scan began.
  int64_t end = 0;
  // The first run: the intact records from dataStart to the first break, exactly the
  // records a listing of the whole file shows, and their payload bytes.
  int64_t records = 0;
  int64_t payloadBytes = 0;
  // The offset just past the first run's last record.
  int64_t firstRunEnd = 0;
  // How the first run ends.
  RunEnd endKind = RunEnd::Clean;
  // Every run end other than Clean, in file order, the first maxBreaks of them.
  std::vector<Break> breaks;
  // All of them.
  int64_t breakCount = 0;
  // Intact records after the first run, found by resynchronising, and their payload bytes.
  int64_t recoveredRecords = 0;
  int64_t recoveredPayloadBytes = 0;
  // The first read that failed, when a run ends in RunEnd::ReadError.
  Error readError;
  // The scan stopped inside the first run, everything watched placed
  // (ScanOptions::stopOncePlaced): the counts and firstRunEnd are those of its records read
  // so far, endKind is Clean and there are no breaks.
  bool stopped = false;
};

// Scans the records of `file` from `dataStart` to `end`, front to back, reading every byte
// that is not in a hole, most of them once and none more than a few times, in bounded
// memory (a read buffer, about 1.4 MiB for a search for intact records after damage, and,
// with onRecord, room for one payload of at most maxMessageSize). A read that fails is
// tried again a block at a time; the blocks that cannot be read are a break of their own,
// passed over as damage is. Bytes past `end`, such as records appended while the scan runs,
// are not looked at. Moves the file's position; never writes.
ScanResult ScanRecords(File& file, int64_t dataStart, int64_t end, const ScanOptions& options);

}  // namespace kvd
