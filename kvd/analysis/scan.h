// Scanning a queue file's records from front to back: the runs of intact records, where and
// how each run ends, where intact records begin again after damage, and where given
// offsets stand among the record boundaries.
//
// Queue files carry no checksum, so only framing and plausibility can be checked: a record
// whose payload bytes were changed in place still reads as intact.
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

namespace kvd {

// How a run of intact records ends.
enum class RunEnd {
  // The data ends exactly at a record boundary.
  Clean,
  // The last record is cut short by the end of the data, and every byte of it that is
  // there is consistent with a record: a writer appending, or a crash while it appended.
  TornTail,
  // Every byte from the break to the end is zero: space allocated ahead of a crash.
  ZeroTail,
  // A start marker or an end marker that is not "~", or a payload size above
  // maxMessageSize, with bytes after it that are not all zero.
  Damaged,
  // The system failed a read.
  ReadError,
};

// "clean", "torn_tail", "zero_tail", "damaged", "read_error".
std::string_view RunEndName(RunEnd end);

// Where a run of intact records ends other than cleanly.
struct Break {
  // The offset of the record that cannot be read. For a read error during the search for
  // intact records after damage, where the failed read began.
  int64_t offset = 0;
  // The number that record would have had, counting every intact record before it from 1.
  int64_t record = 0;
  RunEnd kind = RunEnd::Damaged;
  // What the record's framing called for there, and what the bytes hold instead, in words
  // (`expected` "start marker 0x7e", `found` "0x41").
  std::string expected;
  std::string found;
  // After a damaged record: the first offset past it where a valid record prefix begins
  // whose record is followed by the end of the data or by another valid prefix. None when
  // there is no such offset, and for the other kinds, which end the data.
  std::optional<int64_t> resyncOffset;
  // The bytes between `offset` and the resync offset, or the end when there is none.
  int64_t skippedBytes = 0;
  // The intact records from the resync offset to the next break or the end, and their
  // payload bytes.
  int64_t recordsAfter = 0;
  int64_t payloadBytesAfter = 0;
  // The bytes around the break: up to ScanOptions::contextBytes before `offset`, the byte
  // at it and up to as many after it, within the file and before the end, starting at
  // `contextOffset`. None for a
  // read error, and none when they cannot be read again.
  int64_t contextOffset = 0;
  std::vector<uint8_t> context;
};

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

// Where an offset stands among the first run's record boundaries.
struct LocatedOffset {
  int64_t offset = 0;
  // The offset is the end of the header block or the end of an intact record of the
  // first run.
  bool onBoundary = false;
  // The first run's records that end at or before the offset.
  int64_t recordsBefore = 0;
};

struct ScanOptions {
  // Bytes of context kept on each side of a break, at most maxContextBytes.
  size_t contextBytes = 32;
  // Breaks kept in detail; every break is counted. Bounds memory on files that are damaged
  // throughout.
  size_t maxBreaks = 1000;
  // Offsets to locate among the first run's record boundaries, in any order.
  std::vector<int64_t> offsets;
  // Called for every intact record, in file order. Without it payloads are still read, so
  // that every byte of the file is, but not gathered when they span reads.
  std::function<void(const ScannedRecord&)> onRecord;
  // Called now and then with the bytes scanned so far and the end, and once when the scan
  // is over.
  std::function<void(int64_t done, int64_t end)> onProgress;
  // The bytes read from the file at a time; records that fit in it reach onRecord without
  // a copy. 128 KiB stays in the processor's cache from the read that fills it to the
  // look at its records: larger windows measured slower, smaller ones cost more reads.
  // Any size works (tests use tiny ones); very small ones are raised to 64.
  size_t readBuffer = size_t{128} << 10;
};

// More context would only bound memory less tightly: a hexdump of it is past reading.
inline constexpr size_t maxContextBytes = 4096;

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
  // The failed read when a run ends in RunEnd::ReadError.
  Error readError;
  // One per ScanOptions::offsets, in the same order.
  std::vector<LocatedOffset> located;
};

// Scans the records of `file` from `dataStart` to `end`, reading every byte once, front
// to back, in bounded memory (a read buffer and, with onRecord, room for one payload of at
// most maxMessageSize). Bytes past `end`, such as records appended while the scan runs,
// are not looked at. Moves the file's position; never writes.
ScanResult ScanRecords(File& file, int64_t dataStart, int64_t end, const ScanOptions& options);

}  // namespace kvd
