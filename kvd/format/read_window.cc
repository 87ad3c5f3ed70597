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

}  // namespace

ReadWindow::ReadWindow(File& file, int64_t start, int64_t end, size_t capacity,
                       const std::function<Error()>& beforeRead, const std::function<void(int64_t, int64_t)>& progress)
    : file_(file),
      end_(end),
      buffer_(capacity),
      base_(start),
      beforeRead_(beforeRead),
      progress_(progress),
      nextProgress_(stepOn(start)) {}

void ReadWindow::dropBefore(int64_t from) {
  assert(from >= base_);
  const int64_t keepFrom = std::min(from, BufferedEnd());
  const auto dropped = static_cast<size_t>(keepFrom - base_);
  if (dropped == 0) return;
  std::memmove(buffer_.data(), buffer_.data() + dropped, length_ - dropped);
  length_ -= dropped;
  base_ = keepFrom;
}

Error ReadWindow::fill(int64_t from, int64_t need) {
  if (!lost_.Ok()) return lost_;
  dropBefore(from);
  while (BufferedEnd() < need) {
    // Only while reading through to a `from` past the buffered bytes can the buffer fill
    // up before `need`; what it then holds lies before `from`.
    if (length_ == buffer_.size()) dropBefore(from);
    if (beforeRead_) {
      if (Error err = beforeRead_(); !err.Ok()) return err;
    }
    const auto ask =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buffer_.size() - length_), end_ - BufferedEnd()));
    ReadOutcome r = file_.Read(std::span<uint8_t>(buffer_.data() + length_, ask));
    length_ += r.n;
    if (r.n > 0) reportProgress();
    if (!r.err.Ok() && !r.err.Is(errEOF)) return r.err;
    if (r.n > 0) continue;
    if (end_ == unknownEnd) {
      end_ = BufferedEnd();
      return Error();
    }
    // A file that gives nothing before the end it had when reading began has shrunk (or
    // was cut short by whoever else writes it); nothing past its end can be checked.
    return Error::Wrap(StrCat("read ", file_.Name(), ": the file ends at offset ", BufferedEnd(), " but held ", end_,
                              " bytes when the check began"),
                       errUnexpectedEOF);
  }
  return Error();
}

void ReadWindow::reportProgress() {
  if (!progress_ || BufferedEnd() < nextProgress_) return;
  progress_(BufferedEnd(), end_);
  nextProgress_ = stepOn(BufferedEnd());
}

Error ReadWindow::ReadAt(int64_t offset, std::span<uint8_t> out) {
  if (out.empty()) return Error();
  const int64_t stop = offset + static_cast<int64_t>(out.size());
  if (offset >= base_ && stop <= BufferedEnd()) {
    std::memcpy(out.data(), At(offset), out.size());
    return Error();
  }
  if (!lost_.Ok()) return lost_;
  if (beforeRead_) {
    if (Error err = beforeRead_(); !err.Ok()) return err;
  }
  if (Result<int64_t> moved = file_.Seek(offset, Whence::Start); !moved.Ok()) return moved.Err();
  ReadOutcome r = ReadFull(file_, out);
  if (Result<int64_t> back = file_.Seek(BufferedEnd(), Whence::Start); !back.Ok()) lost_ = back.Err();
  return std::move(r.err);
}

void ReadWindow::Grow(int64_t end) {
  if (end == unknownEnd || end > end_) end_ = end;
}

Error ReadWindow::Restart(int64_t offset) {
  if (!lost_.Ok()) return lost_;
  if (Result<int64_t> moved = file_.Seek(offset, Whence::Start); !moved.Ok()) return moved.Err();
  base_ = offset;
  length_ = 0;
  return Error();
}

}  // namespace kvd
