// The scan's view of a file: one buffer that slides forward over the bytes up to a fixed
// end, refilled by large reads, so that the scan can look at records where they lie
// instead of copying each one out. Private to the library.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "kvd/base/error.h"
#include "kvd/base/file_system.h"

namespace kvd {

class ScanWindow {
 public:
  // The file must stand at `start`. Nothing at or past `end` is ever read. `progress`, when
  // set, hears every few MiB how far the reads have come.
  ScanWindow(File& file, int64_t start, int64_t end, size_t capacity,
             const std::function<void(int64_t, int64_t)>& progress);

  size_t Capacity() const { return buffer_.size(); }
  // Just past the buffered bytes, which is also where the file stands.
  int64_t BufferedEnd() const { return base_ + static_cast<int64_t>(length_); }
  // The buffered byte at `offset`, which must lie in [the window's start, BufferedEnd()).
  const uint8_t* At(int64_t offset) const {
    assert(offset >= base_ && offset <= BufferedEnd());
    return buffer_.data() + (offset - base_);
  }

  // Makes the bytes [from, min(from + want, end)) buffered, `want` at most the capacity.
  // What lies before `from` may be dropped; `from` may lie past the buffered bytes, and
  // the bytes on the way there are then read and dropped. Fails with the file's read
  // error, or when the file ends before `end` because it shrank.
  Error Ensure(int64_t from, size_t want) {
    const int64_t wanted = from + static_cast<int64_t>(want);
    if ((wanted < end_ ? wanted : end_) <= BufferedEnd()) return Error();
    return fill(from, wanted < end_ ? wanted : end_);
  }

  // Copies the bytes at `offset`, which must lie before the end, into `out`: from the
  // buffer when it holds them all, else by reading there and coming back. The sequential
  // reading is not disturbed unless the way back fails, and then every later Ensure fails.
  Error ReadAt(int64_t offset, std::span<uint8_t> out);

 private:
  Error fill(int64_t from, int64_t need);
  void dropBefore(int64_t from);
  void reportProgress();

  File& file_;
  const int64_t end_;
  std::vector<uint8_t> buffer_;
  // The file offset of buffer_[0], and how many bytes from there are buffered.
  int64_t base_;
  size_t length_ = 0;
  const std::function<void(int64_t, int64_t)>& progress_;
  int64_t nextProgress_;
  // Set when the file could not be put back after a ReadAt: where it stands is unknown.
  Error lost_;
};

}  // namespace kvd
