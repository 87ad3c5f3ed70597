// Pulling a queue file's records one at a time, front to back. Each call hands out the
// next intact record, or says why there is none there: the data ends, the last record is
// cut short by the end, zeros run to the end, the bytes are damaged, or a read failed,
// with the break in the words a check reports. What follows is the caller's to decide: a
// listing stops, a check asks for the next intact records after damage, and a follower
// tells the reader that the data has grown and goes on where it stopped.
//
// Queue files carry no checksum, so only framing and plausibility can be checked: a record
// whose payload bytes were changed in place still reads as intact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "kvd/base/error.h"
#include "kvd/base/file_system.h"
#include "kvd/format/framing.h"
#include "kvd/format/read_window.h"
#include "kvd/format/record_breaks.h"
#include "kvd/format/resync.h"

namespace kvd {

// An intact record as a reader hands it out.
struct RecordRef {
  // Among the intact records read, in file order, from RecordReaderOptions::firstNumber.
  int64_t number = 0;
  int64_t offset = 0;
  // The prefix and the payload.
  int64_t consumed = 0;
  // Valid until the reader is called again. Empty when payloads are not wanted and the
  // record does not lie whole in the read window.
  std::span<const uint8_t> payload;
};

// Each has a default initializer, so that designated initializers may leave any out.
struct RecordReaderOptions {
  // The bytes read from the file at a time; a record that fits in it is handed out where
  // it lies, without a copy. 128 KiB stays in the processor's cache from the read that
  // fills it to the look at its records: larger windows measured slower, smaller ones cost
  // more reads. Any size works (tests use tiny ones); very small ones are raised to 64,
  // and with a known end no more than the data is taken.
  size_t readBuffer = size_t{128} << 10;
  // Whether a break is judged as a check reports it, looking past the record's own bytes up
  // to the end: zeros are a zero tail only when they run to the end, and a record that the
  // end cuts short tells which records its would-be payload frames up to the end. Without
  // it, or when the end is not known, a break is judged from the record's own bytes (zeros
  // are damage, a record cut short is a torn tail) and nothing past them is read.
  bool lookPastBreaks = true;
  // Bytes of context kept on each side of a break judged so, at most maxContextBytes.
  size_t contextBytes = 32;
  // Whether payloads are wanted: without, a record that does not lie whole in the window
  // is read through and handed out without its payload.
  bool payloads = true;
  // The number of the first record read: 1 plus the records before the start.
  int64_t firstNumber = 1;
  // Runs before every read of the file; an error from it fails that read. A listing
  // flushes its output there, so that what it has shown is seen while a read waits.
  std::function<Error()> beforeRead = {};
  // Hears now and then how far the reads have come, and the end.
  std::function<void(int64_t done, int64_t end)> onProgress = {};
};

class RecordReader {
 public:
  enum class Status {
    Record,
    // No more data: the end lies at a record boundary.
    End,
    TornTail,
    ZeroTail,
    Damaged,
    ReadError,
  };

  // An end not known ahead: the records are read until the file has no more to give.
  static constexpr int64_t unknownEnd = ReadWindow::unknownEnd;

  // Reads `file`, which must stand at `start`, up to `end`. Bytes past a known end, such as
  // records appended while the reader runs, are not looked at.
  RecordReader(File& file, int64_t start, int64_t end, RecordReaderOptions options = {});
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // The next intact record, or why there is none: the break is then LastBreak(). A reader
  // that stopped stays where it stopped, and says the same again until Grow or Resync
  // moves it on. Inline for a record that lies whole in the window.
  Status Next(RecordRef* record);

  // Hands every record that lies whole in the window to `visit`, in order, in one loop that
  // keeps its state in registers, and leaves the first that does not to Next: a check of an
  // intact file spends its time here. `visit` must not call the reader.
  template <typename Visit>
  void VisitBuffered(Visit&& visit);

  // Why the last Next that gave no record gave none; of kind Clean at the end of the data.
  const Break& LastBreak() const { return break_; }
  // Whether that stays whatever the data grows to: damage seen in bytes that lie wholly
  // before the end, and failed reads. The other stops the end decided.
  bool Settled() const { return settled_; }

  // After Damaged, or ReadError with unreadable bytes, with a known end: moves to the first
  // offset past the damage or the unreadable bytes where a valid record prefix begins whose
  // record is followed by the end or by another valid prefix, and fills in the break's
  // resyncOffset and skippedBytes. False when there is none, or after another stop; Next
  // then gives End or, when a read failed on the way, ReadError.
  bool Resync();

  // The data now reaches `end` (unknownEnd: as far as the file goes). A stop that the end
  // decided is judged again from where it stood; nothing handed out is read or numbered
  // again.
  void Grow(int64_t end);

  // Whether breaks met from now on keep their context; a check keeps it only for the
  // breaks it reports in detail.
  void KeepContext(bool keep) { keepContext_ = keep; }

  // Where the next record is looked for: past the last one handed out, or at the break.
  int64_t Offset() const { return at_; }
  // The number of the last record handed out; one less than the first record's before any.
  int64_t LastNumber() const { return number_; }
  // The end, or unknownEnd while the file has not been read to its end.
  int64_t End() const { return window_.End(); }
  // How far the file has been read.
  int64_t ReadEnd() const { return window_.BufferedEnd(); }

 private:
  static constexpr size_t prefixSize = static_cast<size_t>(FqueuePrefixSize);

  Status nextSlow(RecordRef* record);
  Status readRecord(uint32_t size, RecordRef* record);
  Status gather(RecordRef* record);
  Status handOut(const uint8_t* payload, uint32_t size, RecordRef* record);
  Status cutShort(uint32_t size);
  Status judge(std::span<const uint8_t> prefix, bool lookPast);
  Status stop(JudgedBreak judged);
  Status failRead(int64_t at, Error err, const Unreadable& unreadable);
  // Lets Next look at the window's bytes from at_ on, when it holds them.
  void expose();
  void hide() { cursor_ = limit_ = nullptr; }

  RecordReaderOptions options_;
  ReadWindow window_;
  ResyncSearch search_;
  // The window's bytes from at_ to the buffered end, while Next may look at them; both
  // null when it may not: after a stop, and while a record is being gathered.
  const uint8_t* cursor_ = nullptr;
  const uint8_t* limit_ = nullptr;
  int64_t at_;
  // The number of the last record handed out.
  int64_t number_;
  std::optional<Status> stopped_;
  bool settled_ = false;
  Break break_;
  bool keepContext_ = true;
  // After damage or unreadable bytes, where the search for intact records starts.
  int64_t searchFrom_ = 0;
  // A read that failed in that search, for the next Next to report, where it began and the
  // bytes it found unreadable.
  Error searchError_;
  int64_t searchErrorAt_ = 0;
  Unreadable searchUnreadable_;
  // The payload of a record that does not fit in the window, gathered across windows in
  // room the search lends: the record's offset (-1 for none) and the bytes of it that have
  // come, which a record cut short by the end keeps until the data grows.
  uint8_t* payload_ = nullptr;
  size_t payloadSize_ = 0;
  int64_t gatherAt_ = -1;
  size_t gathered_ = 0;
};

// ---------------------------------------------------------------------------------------
// Implementation.

inline RecordReader::Status RecordReader::Next(RecordRef* record) {
  const uint8_t* const p = cursor_;
  const auto left = static_cast<size_t>(limit_ - p);
  if (left >= prefixSize && ValidRecordPrefix(p)) {
    const uint32_t size = RecordPayloadSize(p);
    if (left - prefixSize >= size) {
      const auto consumed = static_cast<int64_t>(prefixSize + size);
      *record = RecordRef{++number_, at_, consumed, {p + prefixSize, size}};
      cursor_ = p + consumed;
      at_ += consumed;
      return Status::Record;
    }
  }
  return nextSlow(record);
}

template <typename Visit>
void RecordReader::VisitBuffered(Visit&& visit) {
  const uint8_t* const begin = cursor_;
  const uint8_t* const limit = limit_;
  const int64_t from = at_;
  const uint8_t* p = begin;
  int64_t number = number_;
  while (static_cast<size_t>(limit - p) >= prefixSize && ValidRecordPrefix(p)) {
    const uint32_t size = RecordPayloadSize(p);
    if (static_cast<size_t>(limit - p) - prefixSize < size) break;
    const auto consumed = static_cast<int64_t>(prefixSize + size);
    visit(RecordRef{++number, from + (p - begin), consumed, {p + prefixSize, size}});
    p += consumed;
  }
  cursor_ = p;
  at_ = from + (p - begin);
  number_ = number;
}

}  // namespace kvd
