#include "kvd/analysis/scan_window.h"

#include <algorithm>
#include <cstring>

#include "kvd/base/read_full.h"
#include "kvd/base/str_cat.h"

namespace kvd {
namespace {

// Often enough for a progress line to move, rarely enough to cost nothing.
constexpr int64_t progressStep = int64_t{4} << 20;

}  // namespace

ScanWindow::ScanWindow(File& file, int64_t start, int64_t end, size_t capacity,
                       const std::function<void(int64_t, int64_t)>& progress)
    : file_(file),
      end_(end),
      buffer_(capacity),
      base_(start),
      progress_(progress),
      nextProgress_(start + progressStep) {}

void ScanWindow::dropBefore(int64_t from) {
  assert(from >= base_);
  const int64_t keepFrom = std::min(from, BufferedEnd());
  const auto dropped = static_cast<size_t>(keepFrom - base_);
  if (dropped == 0) return;
  std::memmove(buffer_.data(), buffer_.data() + dropped, length_ - dropped);
  length_ -= dropped;
  base_ = keepFrom;
}

Error ScanWindow::fill(int64_t from, int64_t need) {
  if (!lost_.Ok()) return lost_;
  dropBefore(from);
  while (BufferedEnd() < need) {
    // Only while reading through to a `from` past the buffered bytes can the buffer fill
    // up before `need`; what it then holds lies before `from`.
    if (length_ == buffer_.size()) dropBefore(from);
    const auto ask =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buffer_.size() - length_), end_ - BufferedEnd()));
    ReadOutcome r = file_.Read(std::span<uint8_t>(buffer_.data() + length_, ask));
    length_ += r.n;
    if (r.n > 0) reportProgress();
    if (!r.err.Ok() && !r.err.Is(errEOF)) return r.err;
    // A file that gives nothing before the end it had when the scan began has shrunk
    // (or was cut short by whoever else writes it); nothing past its end can be checked.
    if (r.n == 0) {
      return Error::Wrap(StrCat("read ", file_.Name(), ": the file ends at offset ", BufferedEnd(), " but held ", end_,
                                " bytes when the check began"),
                         errUnexpectedEOF);
    }
  }
  return Error();
}

void ScanWindow::reportProgress() {
  if (!progress_ || BufferedEnd() < nextProgress_) return;
  progress_(BufferedEnd(), end_);
  nextProgress_ = BufferedEnd() + progressStep;
}

Error ScanWindow::ReadAt(int64_t offset, std::span<uint8_t> out) {
  if (out.empty()) return Error();
  const int64_t stop = offset + static_cast<int64_t>(out.size());
  if (offset >= base_ && stop <= BufferedEnd()) {
    std::memcpy(out.data(), At(offset), out.size());
    return Error();
  }
  if (!lost_.Ok()) return lost_;
  if (Result<int64_t> moved = file_.Seek(offset, Whence::Start); !moved.Ok()) return moved.Err();
  ReadOutcome r = ReadFull(file_, out);
  if (Result<int64_t> back = file_.Seek(BufferedEnd(), Whence::Start); !back.Ok()) lost_ = back.Err();
  return std::move(r.err);
}

}  // namespace kvd
