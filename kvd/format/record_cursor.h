// A queue file's records read one at a time from a record boundary on, for a reader that
// follows a file as it is written: it stops where the data stops being whole records, and
// goes on from there once the file has grown, never reading or numbering again what it has
// handed out. Its breaks are the record reader's, judged as a check judges them, but for
// zeros that may be space allocated ahead which the writer has yet to write over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kvd/base/file_system.h"
#include "kvd/format/record_reader.h"

namespace kvd {

class RecordCursor {
 public:
  using Status = RecordReader::Status;

  // Reads `file` from `offset`, a record boundary, up to `size`, its size now; the record
  // there is numbered `number`. The cursor moves the file's position as it likes.
  RecordCursor(File& file, int64_t offset, int64_t number, int64_t size,
               size_t readBuffer = RecordReaderOptions().readBuffer);
  RecordCursor(const RecordCursor&) = delete;
  RecordCursor& operator=(const RecordCursor&) = delete;

  // The next intact record, or why there is none: a break judged as a check judges it,
  // with the end at the size given, which Stop() describes. The payload is valid until the
  // next call.
  //
  // Until Finish, zeros that run to the end may be bytes still to come: a record, or the
  // start of one, that they follow is a torn tail for as long as the zeros could be the
  // rest of it. So the start of a record whose end marker is still a zero is waited for,
  // and a record whose last bytes are zeros is handed out only once a byte other than a
  // zero follows it, or it ends where the file does. Bytes that no record can continue
  // are damage at once, as a check says, once a second read from the record's start finds
  // them too: bytes read a moment apart can show a writer's steps side by side.
  Status Next(RecordRef* record);
  const Break& Stop() const;
  // Whether the stop stands however the file grows: damage in bytes before the end, and
  // failed reads. Torn and zero tails, and damage that more bytes may yet prove a record,
  // the end decided.
  bool Settled() const;

  // The file now holds `size` bytes, at least Offset(): the next Next goes on from where
  // the last one stopped. A size below the one given before (the file cut back, but not
  // below Offset()) is taken too.
  void Resume(int64_t size);

  // The file is written no more (its writer has moved on, or ended): zeros are taken as
  // written, and the records and the stop from here on are a check's.
  void Finish();

  // Just past the last record handed out: where the next one is looked for.
  int64_t Offset() const;

 private:
  // A record, or the start of one, that zeros follow to the end, which the writer may yet
  // write over: the break it makes now, and the zeros among which the writer's next bytes
  // have to land, [from, to).
  struct Unwritten {
    Break brk;
    int64_t from = 0;
    int64_t to = 0;
  };

  void restart(int64_t offset, int64_t number, int64_t size);
  Status nextSlow(RecordRef* record);
  Status judge(Status status, RecordRef* record);
  void resume(int64_t size);
  bool mayBeUnwritten(const RecordRef& record);
  void lookForEndZeros();
  Status lookPastRecord(RecordRef* record);
  Status judgeDamage();
  bool zerosFrom(int64_t offset);
  std::optional<int64_t> trailingZeros(int64_t from, int64_t to);
  // Whether the bytes [from, to) still read as zeros, leaving the file where the reader
  // expects it.
  bool stillZero(int64_t from, int64_t to);
  bool readAside(int64_t offset, std::span<uint8_t> out);
  bool restorePosition();

  File& file_;
  size_t readBuffer_;
  // The read window of the reader made last, which the data it was made for may have kept
  // smaller than readBuffer_.
  size_t window_ = 0;
  int64_t size_ = 0;
  bool live_ = true;
  std::optional<Status> last_;
  std::optional<RecordReader> reader_;
  std::optional<Unwritten> unwritten_;
  // What the reader gave after a record that had to be looked past, for the next Next,
  // and that record's payload, which the look would have moved on from.
  std::optional<std::pair<Status, RecordRef>> ahead_;
  std::vector<uint8_t> held_;
  // After a stop the end decided, where the zeros that end the bytes read begin.
  std::optional<int64_t> zerosFrom_;
  // Where the zeros that end the file at size_ began before the reads since, once looked
  // for; 0 when they may begin further back than was looked. Looked for once a payload
  // that ends in zeros has been met.
  std::optional<int64_t> endZeros_;
  bool zeroEnded_ = false;
  // The zeros that end the file are still to be looked for before the first read.
  bool firstLook_ = false;
  // Damage is being looked at a second time.
  bool confirming_ = false;
  // Nothing held back and the reader there: the next record is the reader's.
  bool quiet_ = false;
  // The file was moved and could not be put back where the reader expects it.
  bool positionLost_ = false;
  // A file that could not be moved to where the records are read stops the cursor for good.
  bool seekFailed_ = false;
  Break seekBreak_;
};

// ---------------------------------------------------------------------------------------
// Implementation.

// Inline, so that a record that raises no question costs a test or two over the reader's.
inline RecordCursor::Status RecordCursor::Next(RecordRef* record) {
  if (!quiet_) return nextSlow(record);
  const Status status = reader_->Next(record);
  if (status == Status::Record && (!live_ || record->payload.empty() || record->payload.back() != 0 ||
                                   (endZeros_ && record->offset + record->consumed < *endZeros_))) {
    return *(last_ = status);
  }
  return judge(status, record);
}

}  // namespace kvd
