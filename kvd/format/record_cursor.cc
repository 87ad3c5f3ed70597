#include "kvd/format/record_cursor.h"

#include <algorithm>
#include <array>

namespace kvd {
namespace {

// The reader's own floor for its window.
constexpr size_t minWindow = 64;

}  // namespace

RecordCursor::RecordCursor(File& file, int64_t offset, int64_t number, int64_t size, size_t readBuffer)
    : file_(file), readBuffer_(std::max(readBuffer, minWindow)) {
  restart(offset, number, size);
}

void RecordCursor::restart(int64_t offset, int64_t number, int64_t size) {
  size_ = std::max(size, offset);
  last_.reset();
  RecordReaderOptions options;
  options.readBuffer = readBuffer_;
  // Nothing shows the bytes around a break, so none are kept.
  options.contextBytes = 0;
  options.firstNumber = number;
  // The reader takes no window larger than the data, which is right for a file read once
  // but would leave a follower that started near the end with a tiny one; so the reader is
  // made again at a boundary once more data is there (Resume).
  window_ =
      std::max(minWindow, static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(readBuffer_), size_ - offset)));
  if (Result<int64_t> moved = file_.Seek(offset, Whence::Start); !moved.Ok()) {
    seekFailed_ = true;
    seekBreak_ = Break{};
    seekBreak_.offset = offset;
    seekBreak_.record = number;
    seekBreak_.kind = RunEnd::ReadError;
    seekBreak_.expected = "readable bytes";
    seekBreak_.found = moved.Err().Message();
    seekBreak_.err = moved.Err();
    reader_.reset();
    return;
  }
  seekFailed_ = false;
  reader_.emplace(file_, offset, size_, std::move(options));
}

RecordCursor::Status RecordCursor::Next(RecordRef* record) {
  if (seekFailed_) return Status::ReadError;
  const Status status = reader_->Next(record);
  last_ = status;
  return status;
}

void RecordCursor::Resume(int64_t size) {
  if (seekFailed_ || !last_ || *last_ == Status::Record) return;
  const int64_t at = Offset();
  const int64_t next = reader_->LastNumber() + 1;
  // A reader never moves its end back, and a failed read stays failed with it.
  if (size < size_ || *last_ == Status::ReadError) return restart(at, next, size);
  if (*last_ == Status::ZeroTail) {
    // Zeros are written over in place, where the reader would still see the ones it
    // buffered; and judging them again reads them all to the end. So they are judged again
    // only once the first of them has changed, or the file has grown past them.
    if (size == size_ && stillZero(at)) return;
    return restart(at, next, size);
  }
  if (window_ < readBuffer_ && size - at > static_cast<int64_t>(window_)) return restart(at, next, size);
  reader_->Grow(size);
  size_ = size;
}

bool RecordCursor::stillZero(int64_t offset) {
  std::array<uint8_t, 1> byte{};
  bool zero = file_.Seek(offset, Whence::Start).Ok();
  zero = zero && file_.Read(byte).n == 1 && byte[0] == 0;
  // Where the reader's window ends, the file has to stand.
  if (!file_.Seek(reader_->ReadEnd(), Whence::Start).Ok()) return false;
  return zero;
}

}  // namespace kvd
