// Reading a file through a buffer while still knowing the file position of every byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include "kvd/base/error.h"
#include "kvd/base/file_system.h"

namespace kvd {

// A byte source over an open file that takes the file's bytes a block at a time, so that
// reading a small record costs a copy instead of a system call. Position() is where the
// unbuffered file would stand: the file's position at the last fill minus the bytes not
// yet taken. A file that has no position, such as a pipe, reports 0 throughout.
//
// `before_read` runs before every read of the file; it lets a caller flush its own
// output first, so that whatever was listed so far is visible while a read waits on a
// pipe or a growing file. An error from it is returned by Read and nothing is read.
class BufferedReader final : public ByteSource {
 public:
  // With `capacity` 0 every Read goes straight to the file.
  BufferedReader(File& file, size_t capacity, std::function<Error()> beforeRead = {});

  // Inline for the common case, a request that the buffer already holds.
  ReadOutcome Read(std::span<uint8_t> buf) override {
    if (buf.empty() || buf.size() > end_ - begin_) return readSlow(buf);
    std::memcpy(buf.data(), buffer_.data() + begin_, buf.size());
    begin_ += buf.size();
    return {buf.size(), Error()};
  }
  int64_t Position() const;
  // The bytes read ahead and not yet taken, for a caller that can use them where they lie;
  // valid until the next Read or Skip.
  std::span<const uint8_t> Buffered() const { return {buffer_.data() + begin_, end_ - begin_}; }
  // Takes `n` of the buffered bytes, at most Buffered().size().
  void Skip(size_t n) { begin_ += n; }

 private:
  ReadOutcome readSlow(std::span<uint8_t> buf);
  // One read of the file into `dest`, with the hook before it and the position after it.
  ReadOutcome readFile(std::span<uint8_t> dest);

  File& file_;
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0;  // first byte not yet taken
  size_t end_ = 0;    // end of the bytes read into the buffer
  bool hasPosition_ = true;
  int64_t positionAtFill_ = 0;
  std::function<Error()> beforeRead_;
};

}  // namespace kvd
