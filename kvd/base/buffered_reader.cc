#include "kvd/base/buffered_reader.h"

#include <algorithm>
#include <cstdint>

namespace kvd {

BufferedReader::BufferedReader(File& file, size_t capacity, std::function<Error()> beforeRead)
    : file_(file), buffer_(capacity), beforeRead_(std::move(beforeRead)) {
  const Result<int64_t> position = file_.Seek(0, Whence::Current);
  hasPosition_ = position.Ok();
  positionAtFill_ = hasPosition_ ? position.Value() : 0;
}

int64_t BufferedReader::Position() const {
  return hasPosition_ ? positionAtFill_ - static_cast<int64_t>(end_ - begin_) : 0;
}

ReadOutcome BufferedReader::readFile(std::span<uint8_t> dest) {
  if (beforeRead_) {
    if (Error err = beforeRead_(); !err.Ok()) return {0, std::move(err)};
  }
  // A read that would reach past the largest file position is refused by the system
  // ("invalid argument") even where the data has long ended; nothing can be stored there,
  // so such a read asks only for what could exist, and at the very end finds nothing.
  if (hasPosition_) {
    const auto room = static_cast<uint64_t>(INT64_MAX - positionAtFill_);
    if (room == 0) return {0, errEOF};
    if (dest.size() > room) dest = dest.first(static_cast<size_t>(room));
  }
  ReadOutcome r = file_.Read(dest);
  if (hasPosition_ && r.n > 0) {
    const Result<int64_t> position = file_.Seek(0, Whence::Current);
    positionAtFill_ = position.Ok() ? position.Value() : positionAtFill_ + static_cast<int64_t>(r.n);
  }
  return r;
}

ReadOutcome BufferedReader::readSlow(std::span<uint8_t> buf) {
  if (buf.empty()) return {};
  if (begin_ == end_) {
    // A request as large as the buffer gains nothing from it: read straight into place.
    if (buf.size() >= buffer_.size()) return readFile(buf);
    ReadOutcome r = readFile(buffer_);
    begin_ = 0;
    end_ = r.n;
    // The bytes that came are handed out first; the error, if any, comes again with the
    // next read of the file.
    if (r.n == 0) return r;
  }
  const size_t n = std::min(buf.size(), end_ - begin_);
  std::memcpy(buf.data(), buffer_.data() + begin_, n);
  begin_ += n;
  return {n, Error()};
}

}  // namespace kvd
