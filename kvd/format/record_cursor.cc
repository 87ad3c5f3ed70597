#include "kvd/format/record_cursor.h"

#include <algorithm>
#include <array>

#include "kvd/base/read_full.h"
#include "kvd/base/str_cat.h"
#include "kvd/format/framing.h"

namespace kvd {
namespace {

// The reader's own floor for its window.
constexpr size_t minWindow = 64;

// Zeros written over in place are looked at this many at a time.
constexpr size_t zeroChunk = 4096;
// How far back from the end a follower looks for where the zeros that end the file begin.
constexpr size_t endZerosLook = 4096;

constexpr size_t prefixSize = static_cast<size_t>(FqueuePrefixSize);

std::string bytesBeforeZeros(int64_t n) { return StrCat(n, n == 1 ? " byte" : " bytes", " before zeros to the end"); }

}  // namespace

RecordCursor::RecordCursor(File& file, int64_t offset, int64_t number, int64_t size, size_t readBuffer)
    : file_(file), readBuffer_(std::max(readBuffer, minWindow)) {
  restart(offset, number, size);
  // Before the first read, by the first Next: a catch-up pass over payloads that end in
  // zeros needs it.
  firstLook_ = !seekFailed_;
  quiet_ = false;
}

void RecordCursor::restart(int64_t offset, int64_t number, int64_t size) {
  size_ = std::max(size, offset);
  last_.reset();
  unwritten_.reset();
  ahead_.reset();
  zerosFrom_.reset();
  endZeros_.reset();
  positionLost_ = false;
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
    quiet_ = false;
    return;
  }
  seekFailed_ = false;
  quiet_ = true;
  reader_.emplace(file_, offset, size_, std::move(options));
}

const Break& RecordCursor::Stop() const {
  if (seekFailed_) return seekBreak_;
  return unwritten_ ? unwritten_->brk : reader_->LastBreak();
}

bool RecordCursor::Settled() const { return seekFailed_ || (!unwritten_ && reader_->Settled()); }

int64_t RecordCursor::Offset() const {
  if (seekFailed_) return seekBreak_.offset;
  if (unwritten_) return unwritten_->brk.offset;
  if (ahead_ && ahead_->first == Status::Record) return ahead_->second.offset;
  return reader_->Offset();
}

RecordCursor::Status RecordCursor::nextSlow(RecordRef* record) {
  if (seekFailed_) return Status::ReadError;
  if (firstLook_) {
    firstLook_ = false;
    if (live_) lookForEndZeros();
    quiet_ = !unwritten_ && !ahead_;
    if (quiet_) return Next(record);
  }
  if (unwritten_) return *(last_ = Status::TornTail);
  const Status status = ahead_->first;
  *record = ahead_->second;
  ahead_.reset();
  quiet_ = true;
  if (status == Status::Record && !(live_ && mayBeUnwritten(*record))) return *(last_ = status);
  return judge(status, record);
}

// A stop, or a record that zeros may yet turn out to be part of.
RecordCursor::Status RecordCursor::judge(Status status, RecordRef* record) {
  if (status == Status::Record) {
    if (!live_ || !mayBeUnwritten(*record)) return *(last_ = status);
    status = lookPastRecord(record);
  } else if (live_ && status == Status::Damaged) {
    status = judgeDamage();
    // Bytes read a moment apart can show a writer's earlier and later steps side by side,
    // which looks like damage: it is damage when a second look from the start of the
    // record says so too.
    if (status == Status::Damaged && !confirming_) {
      const Break b = reader_->LastBreak();
      restart(b.offset, b.record, size_);
      confirming_ = true;
      status = Next(record);
      confirming_ = false;
      return status;
    }
  }
  last_ = status;
  zerosFrom_.reset();
  const bool open = status == Status::TornTail || (status == Status::Damaged && !Settled());
  // Bytes that cannot be read back are all looked at again.
  if (live_ && open && !unwritten_) zerosFrom_ = trailingZeros(Offset(), size_).value_or(Offset());
  return status;
}

// Reads back from `to` while the bytes are zeros, no further than `from`; nothing when a
// read fails.
std::optional<int64_t> RecordCursor::trailingZeros(int64_t from, int64_t to) {
  std::array<uint8_t, zeroChunk> bytes{};
  // Most files end in a byte other than zero: a small read says so.
  size_t look = minWindow;
  for (int64_t at = to; at > from; look = zeroChunk) {
    const auto n = static_cast<size_t>(std::min<int64_t>(at - from, static_cast<int64_t>(look)));
    const std::span<uint8_t> chunk(bytes.data(), n);
    if (!readAside(at - static_cast<int64_t>(n), chunk)) return std::nullopt;
    const auto nonZero = std::find_if(chunk.rbegin(), chunk.rend(), [](uint8_t b) { return b != 0; });
    if (nonZero != chunk.rend()) return at - static_cast<int64_t>(nonZero - chunk.rbegin());
    at -= static_cast<int64_t>(n);
  }
  return from;
}

// A payload that ends in a nonzero byte was written to its end. One that ends in zeros,
// with only zeros after it, may stop short of where its writer has got to; one that ends
// where the file ends is taken as whole, as an appending writer leaves it; and so is one
// that ends before the zeros that ended the file before its bytes were read.
bool RecordCursor::mayBeUnwritten(const RecordRef& record) {
  if (record.payload.empty() || record.payload.back() != 0) return false;
  const int64_t end = record.offset + record.consumed;
  if (end >= size_) return false;
  zeroEnded_ = true;
  return !endZeros_ || end >= *endZeros_;
}

// A writer writes in order, so the bytes before the zeros that end the file now were
// written before any read to come: looked for before each read on, once payloads that end
// in zeros have been met, and only so far back.
void RecordCursor::lookForEndZeros() {
  const int64_t from = std::max<int64_t>(size_ - static_cast<int64_t>(endZerosLook), Offset());
  const std::optional<int64_t> zeros = trailingZeros(from, size_);
  // Zeros all the way back to where the look began may begin earlier still.
  endZeros_ = zeros && *zeros > from ? *zeros : 0;
}

RecordCursor::Status RecordCursor::lookPastRecord(RecordRef* record) {
  held_.assign(record->payload.begin(), record->payload.end());
  RecordRef held = *record;
  held.payload = held_;
  RecordRef next;
  const Status after = reader_->Next(&next);
  if (after != Status::ZeroTail) {
    ahead_.emplace(after, next);
    quiet_ = false;
    *record = held;
    return Status::Record;
  }
  const auto written =
      static_cast<int64_t>(held_.rend() - std::find_if(held_.rbegin(), held_.rend(), [](uint8_t b) { return b != 0; }));
  Unwritten u;
  u.brk.offset = held.offset;
  u.brk.record = held.number;
  u.brk.kind = RunEnd::TornTail;
  u.brk.expected = StrCat("payload of ", held_.size(), held_.size() == 1 ? " byte" : " bytes");
  u.brk.found = bytesBeforeZeros(written);
  u.brk.skippedBytes = size_ - held.offset;
  u.brk.err = errUnexpectedEOF;
  // The next record's start marker lands on the first zero after this one.
  u.from = held.offset + FqueuePrefixSize + written;
  u.to = held.offset + held.consumed + 1;
  unwritten_ = std::move(u);
  quiet_ = false;
  return Status::TornTail;
}

// A record prefix whose last bytes are zeros, with zeros after it to the end, is one that
// its writer has not finished, unless what is written of it already cannot be a prefix.
RecordCursor::Status RecordCursor::judgeDamage() {
  const Break& b = reader_->LastBreak();
  const int64_t at = b.offset;
  std::array<uint8_t, prefixSize> prefix{};
  const auto present = static_cast<size_t>(std::clamp<int64_t>(size_ - at, 0, FqueuePrefixSize));
  if (present == 0 || !readAside(at, {prefix.data(), present}) || prefix[0] != recordMarker) return Status::Damaged;
  size_t written = present;
  while (prefix[written - 1] == 0) --written;
  if (written == present) return Status::Damaged;
  JudgedBreak judged = JudgeRecordBytes({prefix.data(), written}, at, at + static_cast<int64_t>(written), b.record);
  if (judged.brk.kind != RunEnd::TornTail || !zerosFrom(at + static_cast<int64_t>(present))) return Status::Damaged;
  Unwritten u;
  u.brk = std::move(judged.brk);
  u.brk.found = bytesBeforeZeros(static_cast<int64_t>(written));
  u.brk.skippedBytes = size_ - at;
  u.from = at + static_cast<int64_t>(written);
  u.to = at + FqueuePrefixSize;
  unwritten_ = std::move(u);
  quiet_ = false;
  return Status::TornTail;
}

// The reader's judgement of zeros, which asks a sparse file where its data resumes.
bool RecordCursor::zerosFrom(int64_t offset) {
  if (offset >= size_) return true;
  bool zeros = false;
  if (file_.Seek(offset, Whence::Start).Ok()) {
    RecordReaderOptions options;
    options.readBuffer = readBuffer_;
    options.contextBytes = 0;
    options.payloads = false;
    RecordReader probe(file_, offset, size_, std::move(options));
    RecordRef record;
    zeros = probe.Next(&record) == Status::ZeroTail;
  }
  return restorePosition() && zeros;
}

void RecordCursor::Resume(int64_t size) {
  resume(size);
  if (live_ && zeroEnded_ && !seekFailed_ && !endZeros_) lookForEndZeros();
}

void RecordCursor::resume(int64_t size) {
  if (seekFailed_) return;
  if (unwritten_) {
    if (size == size_ && stillZero(unwritten_->from, std::min(unwritten_->to, size))) return;
    const Break b = unwritten_->brk;
    return restart(b.offset, b.record, size);
  }
  if (!last_ || *last_ == Status::Record) return;
  const int64_t at = Offset();
  const int64_t next = reader_->LastNumber() + 1;
  // A reader never moves its end back, and a failed read stays failed with it.
  if (size < size_ || *last_ == Status::ReadError || positionLost_) return restart(at, next, size);
  if (*last_ == Status::ZeroTail) {
    // Zeros are written over in place, where the reader would still see the ones it
    // buffered; and judging them again reads them all to the end. So they are judged again
    // only once the first of them has changed, or the file has grown past them.
    if (size == size_ && stillZero(at, at + 1)) return;
    return restart(at, next, size);
  }
  if (window_ < readBuffer_ && size - at > static_cast<int64_t>(window_)) return restart(at, next, size);
  // The reader goes on with the bytes it has; zeros among them may have been written over.
  if (zerosFrom_ && *zerosFrom_ < size_ && !stillZero(*zerosFrom_, size_)) return restart(at, next, size);
  reader_->Grow(size);
  if (size != size_) endZeros_.reset();
  size_ = size;
}

void RecordCursor::Finish() {
  if (!live_) return;
  live_ = false;
  if (unwritten_) {
    const Break b = unwritten_->brk;
    return restart(b.offset, b.record, size_);
  }
  // Zeros are looked at again only where a writer would write next; a check reads them
  // all, and may find bytes after them.
  if (last_ == Status::ZeroTail) restart(Offset(), reader_->LastNumber() + 1, size_);
}

bool RecordCursor::stillZero(int64_t from, int64_t to) {
  std::array<uint8_t, zeroChunk> bytes{};
  for (int64_t at = from; at < to;) {
    const auto n = static_cast<size_t>(std::min<int64_t>(to - at, static_cast<int64_t>(zeroChunk)));
    const std::span<uint8_t> chunk(bytes.data(), n);
    if (!readAside(at, chunk) || std::any_of(chunk.begin(), chunk.end(), [](uint8_t b) { return b != 0; })) {
      return false;
    }
    at += static_cast<int64_t>(n);
  }
  return true;
}

bool RecordCursor::readAside(int64_t offset, std::span<uint8_t> out) {
  bool read = file_.Seek(offset, Whence::Start).Ok();
  read = read && ReadFull(file_, out).n == out.size();
  return restorePosition() && read;
}

// Where the reader's window ends, the file has to stand.
bool RecordCursor::restorePosition() {
  if (file_.Seek(reader_->ReadEnd(), Whence::Start).Ok()) return true;
  positionLost_ = true;
  return false;
}

}  // namespace kvd
