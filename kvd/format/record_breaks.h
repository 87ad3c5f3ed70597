// Why the bytes where a run of intact records stops are no record, in the words a check
// reports. The record reader's judgement of a break; it reads through the reader's window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvd/base/error.h"
#include "kvd/format/read_window.h"
#include "kvd/format/resync.h"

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
  // The system failed a read. Intact records are looked for after the bytes it could not
  // read, as after damage.
  ReadError,
};

// "clean", "torn_tail", "zero_tail", "damaged", "read_error".
std::string_view RunEndName(RunEnd end);

// Where a run of intact records ends other than cleanly.
struct Break {
  // The offset of the record that cannot be read. For a read error during the search for
  // intact records after a break, where the failed read began.
  int64_t offset = 0;
  // The number that record would have had, counting every intact record before it from 1.
  int64_t record = 0;
  RunEnd kind = RunEnd::Damaged;
  // What the record's framing called for there, and what the bytes hold instead, in words
  // (`expected` "start marker 0x7e", `found` "0x41").
  std::string expected;
  std::string found;
  // After a damaged record or unreadable bytes: the first offset past them where a valid
  // record prefix begins whose record is followed by the end of the data or by another
  // valid prefix. None when there is no such offset, and for the other kinds, which end the
  // data.
  std::optional<int64_t> resyncOffset;
  // The bytes between `offset` and the resync offset, or the end when there is none, or
  // where a read failed in the search for it.
  int64_t skippedBytes = 0;
  // A read error: the extent that could not be read, as small as the system reads, after
  // which the search for intact records goes on as after damage.
  int64_t unreadableOffset = 0;
  int64_t unreadableBytes = 0;
  // A torn tail whose would-be payload holds records framed one after another up to the
  // end, as a batched payload, or a size field damaged in place, leaves it: where the
  // first of them begins (the first offset in the would-be payload from which valid
  // records follow one another exactly up to the end) and how many there are. Told for a
  // look by hand; never counted among the records, never copied.
  std::optional<int64_t> framedOffset;
  int64_t framedRecords = 0;
  // The intact records from the resync offset to the next break or the end, and their
  // payload bytes.
  int64_t recordsAfter = 0;
  int64_t payloadBytesAfter = 0;
  // The bytes around the break: up to the context bytes asked for before `offset`, the
  // byte at it and up to as many after it, within the file and before the end, starting
  // at `contextOffset`. None for a read error, and none when they cannot be read again.
  int64_t contextOffset = 0;
  std::vector<uint8_t> context;
  // The break as one error, for a reader that stops at every break and reports only some,
  // as a listing reports failed reads and sizes above the limit: the failed read; for a
  // whole record prefix with both markers and a size above maxMessageSize, the size-limit
  // error, which wraps errInvalidMessageSize; errEOF at the end of the data; and
  // errUnexpectedEOF for every other break.
  Error err;
};

// More context would only bound memory less tightly: a hexdump of it is past reading.
inline constexpr size_t maxContextBytes = 4096;

// A break judged.
struct JudgedBreak {
  Break brk;
  // After damage or unreadable bytes, where the search for intact records starts.
  int64_t searchFrom = 0;
  // Whether the judgement stands whatever the data grows to: damage seen in bytes that lie
  // wholly before the end, and failed reads. The rest the end decided.
  bool settled = false;
};

// The break at `at` judged from the record's own bytes alone, for a reader that reads
// nothing past them: `prefix` holds what lies there of the record prefix before `end`
// (all six bytes of a valid prefix whose record the end cuts short). Zeros read as
// damage, and a record cut short as a torn tail.
JudgedBreak JudgeRecordBytes(std::span<const uint8_t> prefix, int64_t at, int64_t end, int64_t record);

// The break at `at`, before the window's known end, judged as a check reports it, looking
// past the record up to the end: whether zeros run to the end, and which records the would-
// be payload of a record the end cuts short frames up to the end. With `contextBytes`, the
// bytes around the break are kept, up to that many on each side. `search` reads through
// `window`.
JudgedBreak JudgeInContext(ReadWindow& window, ResyncSearch& search, int64_t at, int64_t record,
                           std::optional<size_t> contextBytes);

// A read that failed at or after `at`, where the record that could not be read begins,
// judged: with the bytes it found unreadable, after which the search for intact records
// goes on as after damage. A failure that tells no such bytes (a file that shrank, a read
// that cannot be tried again) ends the data.
JudgedBreak JudgeReadError(int64_t at, int64_t end, int64_t record, Error err, const Unreadable& unreadable);

}  // namespace kvd
