// A reader's view of a file: one buffer that slides forward over the bytes up to an end,
// refilled by large reads, so that records can be looked at where they lie instead of
// being copied out one by one. Every buffered byte keeps its file offset.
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

class ReadWindow {
 public:
  // An end not known ahead: reading goes on until the file has no more to give, and where
  // that is becomes the end.
  static constexpr int64_t unknownEnd = INT64_MAX;

  // The file must stand at `start`. Nothing at or past `end` is ever read. `beforeRead`,
  // when set, runs before every read of the file, and an error from it fails that read;
  // `progress`, when set, hears every few MiB how far the reads have come. Both must
  // outlive the window.
  ReadWindow(File& file, int64_t start, int64_t end, size_t capacity, const std::function<Error()>& beforeRead,
             const std::function<void(int64_t, int64_t)>& progress);

  size_t Capacity() const { return buffer_.size(); }
  // The first buffered byte's offset.
  int64_t Start() const { return base_; }
  // Just past the buffered bytes, which is also where the file stands.
  int64_t BufferedEnd() const { return base_ + static_cast<int64_t>(length_); }
  // The end, or unknownEnd while the file has not yet been read to its end.
  int64_t End() const { return end_; }
  // The buffered byte at `offset`, which must lie in [Start(), BufferedEnd()].
  const uint8_t* At(int64_t offset) const {
    assert(offset >= base_ && offset <= BufferedEnd());
    return buffer_.data() + (offset - base_);
  }

  // Makes the bytes [from, min(from + want, end)) buffered, `want` at most the capacity.
  // What lies before `from` may be dropped; `from` may lie past the buffered bytes, and
  // the bytes on the way there are then read and dropped. Fails with the file's read
  // error, or when the file ends before a known end because it shrank; with an unknown
  // end, the file's end becomes the end.
  Error Ensure(int64_t from, size_t want) {
    const int64_t wanted = static_cast<int64_t>(want) < end_ - from ? from + static_cast<int64_t>(want) : end_;
    if (wanted <= BufferedEnd()) return Error();
    return fill(from, wanted);
  }

  // Copies the bytes at `offset`, which must lie before the end, into `out`: from the
  // buffer when it holds them all, else by reading there and coming back. The sequential
  // reading is not disturbed unless the way back fails, and then every later read fails.
  Error ReadAt(int64_t offset, std::span<uint8_t> out);

  // The data now reaches `end` (unknownEnd: as far as the file goes); an end is never
  // moved back.
  void Grow(int64_t end);
  // Goes back to `offset`, which the buffer no longer holds, dropping what it holds.
  Error Restart(int64_t offset);

 private:
  Error fill(int64_t from, int64_t need);
  void dropBefore(int64_t from);
  void reportProgress();

  File& file_;
  int64_t end_;
  std::vector<uint8_t> buffer_;
  // The file offset of buffer_[0], and how many bytes from there are buffered.
  int64_t base_;
  size_t length_ = 0;
  const std::function<Error()>& beforeRead_;
  const std::function<void(int64_t, int64_t)>& progress_;
  int64_t nextProgress_;
  // Set when the file could not be put back after a ReadAt: where it stands is unknown.
  Error lost_;
};

}  // namespace kvd
