#include "kvd/buffered_reader.h"

#include <algorithm>
#include <cstdint>

namespace kvd {

BufferedReader::BufferedReader(File& file, size_t capacity, std::function<Error()> before_read)
    : file_(file), buffer_(capacity), before_read_(std::move(before_read)) {
  const Result<int64_t> position = file_.Seek(0, Whence::Current);
  has_position_ = position.ok();
  position_at_fill_ = has_position_ ? position.value() : 0;
}

int64_t BufferedReader::Position() const {
  return has_position_ ? position_at_fill_ - static_cast<int64_t>(end_ - begin_) : 0;
}

ReadOutcome BufferedReader::ReadFile(std::span<uint8_t> dest) {
  if (before_read_) {
    if (Error err = before_read_()) return {0, std::move(err)};
  }
  // A read that would reach past the largest file position is refused by the system
  // ("invalid argument") even where the data has long ended; nothing can be stored there,
  // so such a read asks only for what could exist, and at the very end finds nothing.
  if (has_position_) {
    const auto room = static_cast<uint64_t>(INT64_MAX - position_at_fill_);
    if (room == 0) return {0, errEOF};
    if (dest.size() > room) dest = dest.first(static_cast<size_t>(room));
  }
  ReadOutcome r = file_.Read(dest);
  if (has_position_ && r.n > 0) {
    const Result<int64_t> position = file_.Seek(0, Whence::Current);
    position_at_fill_ = position.ok() ? position.value() : position_at_fill_ + static_cast<int64_t>(r.n);
  }
  return r;
}

ReadOutcome BufferedReader::ReadSlow(std::span<uint8_t> buf) {
  if (buf.empty()) return {};
  if (begin_ == end_) {
    // A request as large as the buffer gains nothing from it: read straight into place.
    if (buf.size() >= buffer_.size()) return ReadFile(buf);
    ReadOutcome r = ReadFile(buffer_);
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
