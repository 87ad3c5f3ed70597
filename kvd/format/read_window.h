// A reader's view of a file: one buffer that slides forward over the bytes up to an end,
// refilled by large reads, so that records can be looked at where they lie instead of
// being copied out one by one. Every buffered byte keeps its file offset.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "kvd/base/error.h"
#include "kvd/base/file_system.h"
#include "kvd/base/result.h"

namespace kvd {

// Bytes of a file that the system failed to read, block by block: a disk that cannot read
// a block fails every read that touches it, and nothing else. None when `bytes` is 0.
struct Unreadable {
  int64_t offset = 0;
  int64_t bytes = 0;
  int64_t End() const { return offset + bytes; }
};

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

  size_t Capacity() const { return capacity_; }
  // The first buffered byte's offset.
  int64_t Start() const { return base_; }
  // Just past the buffered bytes.
  int64_t BufferedEnd() const { return base_ + static_cast<int64_t>(length_); }
  // The end, or unknownEnd while the file has not yet been read to its end.
  int64_t End() const { return end_; }
  // The buffered byte at `offset`, which must lie in [Start(), BufferedEnd()].
  const uint8_t* At(int64_t offset) const {
    assert(offset >= base_ && offset <= BufferedEnd());
    return buffer_.get() + (offset - base_);
  }

  // Makes the bytes [from, min(from + want, end)) buffered, `want` at most the capacity.
  // What lies before `from` may be dropped; `from` may lie past the buffered bytes, and
  // the bytes on the way there are then read and dropped. Fails with the file's read
  // error, or when the file ends before a known end because it shrank; with an unknown
  // end, the file's end becomes the end.
  //
  // A read that fails is tried again a block at a time, so that every readable byte before
  // the first block that cannot be read is still buffered, and Blocked() tells how far the
  // unreadable bytes go. They are never read again: every Ensure that reaches them fails,
  // and only a Restart past them goes on.
  Error Ensure(int64_t from, size_t want) {
    const int64_t wanted = static_cast<int64_t>(want) < end_ - from ? from + static_cast<int64_t>(want) : end_;
    if (wanted <= BufferedEnd()) return Error();
    return fill(from, wanted);
  }

  // When the last Ensure that read failed for unreadable bytes, those bytes; else none (it
  // did not fail, or failed otherwise: a read that cannot be tried again, a file that
  // shrank).
  const Unreadable& Blocked() const { return failedAt_; }

  // Reads the bytes at `offset`, which must lie before a known end, into `out` as far as
  // they go: all of them, or up to the first block that cannot be read (which `unreadable`
  // is then set to), or up to a failure that cannot be told by blocks. Leaves the buffer
  // as it was; the reading in order goes on where it stood.
  ReadOutcome ReadAside(int64_t offset, std::span<uint8_t> out, Unreadable* unreadable);

  // Copies the bytes at `offset`, which must lie before the end, into `out`: from the
  // buffer when it holds them all, else by ReadAside.
  Error ReadAt(int64_t offset, std::span<uint8_t> out);

  // The first offset at or after `offset`, at most the end, where the file may hold bytes
  // other than the zeros of a hole (File::DataFrom).
  Result<int64_t> DataFrom(int64_t offset);

  // The data now reaches `end` (unknownEnd: as far as the file goes); an end is never
  // moved back.
  void Grow(int64_t end);
  // Drops what is buffered; reading goes on at `offset`.
  void Restart(int64_t offset);

 private:
  Error fill(int64_t from, int64_t need);
  // One read at the buffered end.
  Error readMore();
  void dropBefore(int64_t from);
  void reportProgress();
  Error seekTo(int64_t offset);
  Error shrunk(int64_t at) const;
  int64_t blockSize();
  // After a read at `at` failed: reads `out` from `at` one block at a time up to the first
  // block that fails, and says how many bytes came and what cannot be read from there.
  Result<size_t> readBlocks(int64_t at, std::span<uint8_t> out, Unreadable* unreadable);
  // Where the unreadable bytes from `start` end: at the first block after it that can be
  // read, or the end.
  Result<int64_t> unreadableEnd(int64_t start);

  File& file_;
  int64_t end_;
  // Not cleared when made: only bytes read into it are ever looked at, and a window is made
  // for every file a queue's reader opens.
  size_t capacity_;
  std::unique_ptr<uint8_t[]> buffer_;
  // The file offset of buffer_[0], and how many bytes from there are buffered.
  int64_t base_;
  size_t length_ = 0;
  // Where the file stands; -1 when that is not known, after a read that failed.
  int64_t filePos_;
  const std::function<Error()>& beforeRead_;
  const std::function<void(int64_t, int64_t)>& progress_;
  int64_t nextProgress_;
  // The unreadable bytes met by the reading in order, and the error they gave, which an
  // Ensure that wants any of them returns without reading again.
  Unreadable blocked_;
  Error blockedErr_;
  Unreadable failedAt_;
  // The file's block size, once a read has failed.
  int64_t blockSize_ = 0;
};

}  // namespace kvd
