// A queue file's records read one at a time from a record boundary on, for a reader that
// follows a file as it is written: it stops where the data stops being whole records, and
// goes on from there once the file has grown, never reading or numbering again what it has
// handed out. Its breaks are the record reader's, judged as a check judges them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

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
  Status Next(RecordRef* record);
  const Break& Stop() const { return seekFailed_ ? seekBreak_ : reader_->LastBreak(); }
  // Whether the stop stands however the file grows: damage in bytes before the end, and
  // failed reads. Torn and zero tails, and damage that more bytes may yet prove a record,
  // the end decided.
  bool Settled() const { return seekFailed_ || reader_->Settled(); }

  // The file now holds `size` bytes, at least Offset(): the next Next goes on from where
  // the last one stopped. A size below the one given before (the file cut back, but not
  // below Offset()) is taken too.
  void Resume(int64_t size);

  // Just past the last record handed out: where the next one is looked for.
  int64_t Offset() const { return seekFailed_ ? seekBreak_.offset : reader_->Offset(); }

 private:
  void restart(int64_t offset, int64_t number, int64_t size);
  // Whether the byte at `offset` still reads as zero, leaving the file where the reader
  // expects it.
  bool stillZero(int64_t offset);

  File& file_;
  size_t readBuffer_;
  // The read window of the reader made last, which the data it was made for may have kept
  // smaller than readBuffer_.
  size_t window_ = 0;
  int64_t size_ = 0;
  std::optional<Status> last_;
  std::optional<RecordReader> reader_;
  // A file that could not be moved to where the records are read stops the cursor for good.
  bool seekFailed_ = false;
  Break seekBreak_;
};

}  // namespace kvd
