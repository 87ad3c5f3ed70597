#include "kvd/format/read_window.h"

#include <algorithm>
#include <cstring>

#include "kvd/base/read_full.h"
#include "kvd/base/str_cat.h"

namespace kvd {
namespace {

// Often enough for a progress line to move, rarely enough to cost nothing.
constexpr int64_t progressStep = int64_t{4} << 20;

// A reader may start anywhere up to the largest offset.
int64_t stepOn(int64_t from) { return from < INT64_MAX - progressStep ? from + progressStep : INT64_MAX; }

// When the file system cannot tell its block size. A size it tells is taken up to a
// limit: each unreadable extent loses at least a block of bytes that may be readable.
constexpr int64_t defaultBlockSize = 4096;
constexpr int64_t maxBlockSize = int64_t{1} << 20;

bool atEnd(const Error& err) { return err.Is(errEOF) || err.Is(errUnexpectedEOF); }

}  // namespace

ReadWindow::ReadWindow(File& file, int64_t start, int64_t end, size_t capacity,
                       const std::function<Error()>& beforeRead, const std::function<void(int64_t, int64_t)>& progress)
    : file_(file),
      end_(end),
      capacity_(capacity),
      buffer_(new uint8_t[capacity]),
      base_(start),
      filePos_(start),
      beforeRead_(beforeRead),
      progress_(progress),
      nextProgress_(stepOn(start)) {}

void ReadWindow::dropBefore(int64_t from) {
  assert(from >= base_);
  const int64_t keepFrom = std::min(from, BufferedEnd());
  const auto dropped = static_cast<size_t>(keepFrom - base_);
  if (dropped == 0) return;
  std::memmove(buffer_.get(), buffer_.get() + dropped, length_ - dropped);
  length_ -= dropped;
  base_ = keepFrom;
}

Error ReadWindow::seekTo(int64_t offset) {
  if (filePos_ == offset) return Error();
  Result<int64_t> moved = file_.Seek(offset, Whence::Start);
  if (!moved.Ok()) {
    filePos_ = -1;
    return moved.Err();
  }
  filePos_ = offset;
  return Error();
}

int64_t ReadWindow::blockSize() {
  if (blockSize_ == 0) {
    const Result<FileInfo> info = file_.Info();
    const int64_t told = info.Ok() ? info.Value().blockSize : 0;
    blockSize_ = told > 0 ? std::min(told, maxBlockSize) : defaultBlockSize;
  }
  return blockSize_;
}

Error ReadWindow::shrunk(int64_t at) const {
  // A file that gives nothing before the end it had when reading began has shrunk (or was
  // cut short by whoever else writes it); nothing past its end can be checked.
  return Error::Wrap(StrCat("read ", file_.Name(), ": the file ends at offset ", at, " but held ", end_,
                            " bytes when the check began"),
                     errUnexpectedEOF);
}

Result<int64_t> ReadWindow::unreadableEnd(int64_t start) {
  const int64_t block = blockSize();
  // One byte tells whether a block can be read; the blocks are read whole once reading goes
  // on after them.
  for (int64_t at = (start / block + 1) * block;; at += block) {
    if (at >= end_) return end_;
    if (Error err = seekTo(at); !err.Ok()) return err;
    uint8_t byte = 0;
    const ReadOutcome r = file_.Read(std::span<uint8_t>(&byte, 1));
    if (r.n == 1) {
      filePos_ = at + 1;
      return at;
    }
    filePos_ = -1;
    if (r.err.Is(errEOF)) {
      const Result<int64_t> size = file_.Size();
      return size.Ok() ? std::clamp(size.Value(), start, at) : at;
    }
  }
}

Result<size_t> ReadWindow::readBlocks(int64_t at, std::span<uint8_t> out, Unreadable* unreadable) {
  const int64_t block = blockSize();
  size_t got = 0;
  while (got < out.size()) {
    const int64_t from = at + static_cast<int64_t>(got);
    const auto piece =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(out.size() - got), block - from % block));
    if (Error err = seekTo(from); !err.Ok()) return err;
    const ReadOutcome r = ReadFull(file_, out.subspan(got, piece));
    got += r.n;
    filePos_ = r.err.Ok() ? filePos_ + static_cast<int64_t>(r.n) : -1;
    if (r.err.Ok()) continue;
    if (atEnd(r.err)) return got;
    const int64_t bad = from + static_cast<int64_t>(r.n);
    const Result<int64_t> upTo = unreadableEnd(bad);
    if (!upTo.Ok()) return upTo.Err();
    *unreadable = {bad, upTo.Value() - bad};
    return got;
  }
  return got;
}

Error ReadWindow::fill(int64_t from, int64_t need) {
  failedAt_ = {};
  dropBefore(from);
  while (BufferedEnd() < need) {
    // Nothing in there is read again; a reader goes on past it only by a Restart.
    if (blocked_.bytes > 0 && BufferedEnd() >= blocked_.offset && BufferedEnd() < blocked_.End()) {
      failedAt_ = blocked_;
      return blockedErr_;
    }
    // Only while reading through to a `from` past the buffered bytes can the buffer fill
    // up before `need`; what it then holds lies before `from`.
    if (length_ == capacity_) dropBefore(from);
    if (Error err = readMore(); !err.Ok()) return err;
    if (BufferedEnd() == end_) break;
  }
  return Error();
}

Error ReadWindow::readMore() {
  if (beforeRead_) {
    if (Error err = beforeRead_(); !err.Ok()) return err;
  }
  if (Error err = seekTo(BufferedEnd()); !err.Ok()) return err;
  // The reading in order never asks for bytes already known to be unreadable.
  const int64_t stop = blocked_.bytes > 0 && blocked_.offset > BufferedEnd() ? std::min(end_, blocked_.offset) : end_;
  const auto ask =
      static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(capacity_ - length_), stop - BufferedEnd()));
  const std::span<uint8_t> room(buffer_.get() + length_, ask);
  const ReadOutcome r = file_.Read(room);
  length_ += r.n;
  if (r.err.Ok() || r.err.Is(errEOF)) filePos_ += static_cast<int64_t>(r.n);
  if (!r.err.Ok() && !r.err.Is(errEOF)) {
    // One read of many blocks fails for one bad block; the blocks before it are read alone.
    Unreadable bad;
    const Result<size_t> more = readBlocks(BufferedEnd(), room.subspan(r.n), &bad);
    if (!more.Ok()) return r.err;
    length_ += more.Value();
    if (bad.bytes > 0) {
      blocked_ = bad;
      blockedErr_ = r.err;
    }
    if (r.n + more.Value() > 0) reportProgress();
    return Error();
  }
  if (r.n > 0) {
    reportProgress();
    return Error();
  }
  if (end_ == unknownEnd) {
    end_ = BufferedEnd();
    return Error();
  }
  return shrunk(BufferedEnd());
}

void ReadWindow::reportProgress() {
  if (!progress_ || BufferedEnd() < nextProgress_) return;
  progress_(BufferedEnd(), end_);
  nextProgress_ = stepOn(BufferedEnd());
}

ReadOutcome ReadWindow::ReadAside(int64_t offset, std::span<uint8_t> out, Unreadable* unreadable) {
  *unreadable = {};
  if (out.empty()) return {};
  if (beforeRead_) {
    if (Error err = beforeRead_(); !err.Ok()) return {0, std::move(err)};
  }
  if (Error err = seekTo(offset); !err.Ok()) return {0, std::move(err)};
  ReadOutcome r = ReadFull(file_, out);
  if (r.err.Ok()) {
    filePos_ += static_cast<int64_t>(r.n);
    return r;
  }
  filePos_ = -1;
  if (atEnd(r.err)) return {r.n, end_ != unknownEnd ? shrunk(offset + static_cast<int64_t>(r.n)) : r.err};
  const Result<size_t> more = readBlocks(offset + static_cast<int64_t>(r.n), out.subspan(r.n), unreadable);
  if (!more.Ok()) return r;
  r.n += more.Value();
  if (unreadable->bytes > 0) return r;
  // The bytes came when tried again, unless the file ended on the way.
  if (r.n < out.size()) return {r.n, shrunk(offset + static_cast<int64_t>(r.n))};
  return {r.n, Error()};
}

Error ReadWindow::ReadAt(int64_t offset, std::span<uint8_t> out) {
  if (out.empty()) return Error();
  const int64_t stop = offset + static_cast<int64_t>(out.size());
  if (offset >= base_ && stop <= BufferedEnd()) {
    std::memcpy(out.data(), At(offset), out.size());
    return Error();
  }
  Unreadable unreadable;
  ReadOutcome r = ReadAside(offset, out, &unreadable);
  return std::move(r.err);
}

Result<int64_t> ReadWindow::DataFrom(int64_t offset) {
  Result<int64_t> data = file_.DataFrom(offset);
  if (!data.Ok()) return data;
  return std::clamp(data.Value(), offset, std::max(offset, end_));
}

void ReadWindow::Grow(int64_t end) {
  if (end == unknownEnd || end > end_) end_ = end;
}

void ReadWindow::Restart(int64_t offset) {
  base_ = offset;
  length_ = 0;
}

}  // namespace kvd
