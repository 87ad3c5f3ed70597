#include "kvd/format/record_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace kvd {
namespace {

// Room for a record prefix and the one after it, whatever the caller asked for.
constexpr size_t minReadBuffer = 64;

// A window larger than the data would only be memory to clear; a directory of small
// files is checked one small window at a time.
size_t windowSize(size_t asked, int64_t start, int64_t end) {
  const size_t data = end == RecordReader::unknownEnd ? asked : static_cast<size_t>(std::max<int64_t>(end - start, 0));
  return std::max(std::min(asked, data), minReadBuffer);
}

RecordReader::Status statusOf(RunEnd kind) {
  switch (kind) {
    case RunEnd::Clean:
      return RecordReader::Status::End;
    case RunEnd::TornTail:
      return RecordReader::Status::TornTail;
    case RunEnd::ZeroTail:
      return RecordReader::Status::ZeroTail;
    case RunEnd::Damaged:
      return RecordReader::Status::Damaged;
    case RunEnd::ReadError:
      break;
  }
  return RecordReader::Status::ReadError;
}

}  // namespace

RecordReader::RecordReader(File& file, int64_t start, int64_t end, RecordReaderOptions options)
    : options_(std::move(options)),
      window_(file, start, std::max(end, start), windowSize(options_.readBuffer, start, end), options_.beforeRead,
              options_.onProgress),
      search_(window_),
      at_(start),
      number_(options_.firstNumber - 1) {}

RecordReader::Status RecordReader::nextSlow(RecordRef* record) {
  if (stopped_) return *stopped_;
  if (!searchError_.Ok()) return failRead(searchErrorAt_, std::exchange(searchError_, Error()), searchUnreadable_);
  if (gatherAt_ == at_) return gather(record);
  // A look past a break may have moved the window on before the data grew.
  if (at_ < window_.Start()) window_.Restart(at_);
  // Only an end known before the record is read lets a break be judged past its bytes.
  const bool lookPast = options_.lookPastBreaks && window_.End() != unknownEnd;
  if (Error err = window_.Ensure(at_, prefixSize); !err.Ok()) return failRead(at_, std::move(err), window_.Blocked());
  const auto present = static_cast<size_t>(std::min<int64_t>(FqueuePrefixSize, window_.BufferedEnd() - at_));
  if (present == 0) {
    JudgedBreak end;
    end.brk.offset = at_;
    end.brk.record = number_ + 1;
    end.brk.kind = RunEnd::Clean;
    end.brk.err = errEOF;
    return stop(std::move(end));
  }
  const std::span<const uint8_t> prefix(window_.At(at_), present);
  if (present < prefixSize || !ValidRecordPrefix(prefix.data())) return judge(prefix, lookPast);
  const uint32_t size = RecordPayloadSize(prefix.data());
  if (lookPast && size > window_.End() - at_ - FqueuePrefixSize) return judge(prefix, true);
  return readRecord(size, record);
}

// The payload of a valid prefix at at_: where it lies in the window when the whole record
// fits there, else gathered; or, when payloads are not wanted, read through without moving
// what the window holds of it. As far as the end lets it come.
RecordReader::Status RecordReader::readRecord(uint32_t size, RecordRef* record) {
  const size_t whole = prefixSize + size;
  const auto wholeBytes = static_cast<int64_t>(whole);
  if (options_.payloads && whole <= window_.Capacity()) {
    if (Error err = window_.Ensure(at_, whole); !err.Ok()) return failRead(at_, std::move(err), window_.Blocked());
    if (window_.BufferedEnd() - at_ < wholeBytes) return cutShort(size);
    return handOut(window_.At(at_ + FqueuePrefixSize), size, record);
  }
  if (options_.payloads) {
    payload_ = search_.PayloadRoom(size);
    payloadSize_ = size;
    gatherAt_ = at_;
    gathered_ = 0;
    return gather(record);
  }
  const int64_t next = wholeBytes <= window_.End() - at_ ? at_ + wholeBytes : window_.End();
  if (Error err = window_.Ensure(next, 0); !err.Ok()) return failRead(at_, std::move(err), window_.Blocked());
  if (window_.BufferedEnd() - at_ < wholeBytes) return cutShort(size);
  return handOut(nullptr, size, record);
}

RecordReader::Status RecordReader::gather(RecordRef* record) {
  hide();
  const size_t size = payloadSize_;
  while (gathered_ < size) {
    const int64_t from = at_ + FqueuePrefixSize + static_cast<int64_t>(gathered_);
    if (Error err = window_.Ensure(from, std::min(window_.Capacity(), size - gathered_)); !err.Ok()) {
      return failRead(at_, std::move(err), window_.Blocked());
    }
    const auto n =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size - gathered_), window_.BufferedEnd() - from));
    if (n == 0) return cutShort(static_cast<uint32_t>(size));
    std::memcpy(payload_ + gathered_, window_.At(from), n);
    gathered_ += n;
  }
  gatherAt_ = -1;
  return handOut(payload_, static_cast<uint32_t>(size), record);
}

RecordReader::Status RecordReader::handOut(const uint8_t* payload, uint32_t size, RecordRef* record) {
  const auto consumed = static_cast<int64_t>(prefixSize + size);
  *record = RecordRef{++number_, at_, consumed, {payload, payload != nullptr ? size : 0}};
  at_ += consumed;
  expose();
  return Status::Record;
}

// The prefix may be gone from the window by now, but a valid one is its size written out.
RecordReader::Status RecordReader::cutShort(uint32_t size) {
  std::array<uint8_t, prefixSize> prefix{};
  EncodeRecordPrefix(prefix.data(), size);
  return judge(prefix, false);
}

RecordReader::Status RecordReader::judge(std::span<const uint8_t> prefix, bool lookPast) {
  if (lookPast) {
    const std::optional<size_t> context = keepContext_ ? std::optional(options_.contextBytes) : std::nullopt;
    return stop(JudgeInContext(window_, search_, at_, number_ + 1, context));
  }
  const int64_t end = window_.End() != unknownEnd ? window_.End() : window_.BufferedEnd();
  return stop(JudgeRecordBytes(prefix, at_, end, number_ + 1));
}

RecordReader::Status RecordReader::stop(JudgedBreak judged) {
  break_ = std::move(judged.brk);
  searchFrom_ = judged.searchFrom;
  settled_ = judged.settled;
  stopped_ = statusOf(break_.kind);
  hide();
  return *stopped_;
}

RecordReader::Status RecordReader::failRead(int64_t at, Error err, const Unreadable& unreadable) {
  const int64_t end = window_.End() != unknownEnd ? window_.End() : at;
  return stop(JudgeReadError(at, end, number_ + 1, std::move(err), unreadable));
}

void RecordReader::expose() {
  if (at_ < window_.Start() || at_ > window_.BufferedEnd()) return hide();
  cursor_ = window_.At(at_);
  limit_ = window_.At(window_.BufferedEnd());
}

bool RecordReader::Resync() {
  const bool resumable = stopped_ == Status::Damaged || (stopped_ == Status::ReadError && break_.unreadableBytes > 0);
  if (!resumable || window_.End() == unknownEnd) return false;
  stopped_.reset();
  gatherAt_ = -1;
  ResyncPoint found = search_.Find(searchFrom_);
  if (found.at) {
    break_.resyncOffset = found.at;
    break_.skippedBytes = *found.at - break_.offset;
    at_ = *found.at;
    expose();
    return true;
  }
  if (!found.err.Ok()) {
    break_.skippedBytes = found.errorAt - break_.offset;
    searchError_ = std::move(found.err);
    searchErrorAt_ = found.errorAt;
    searchUnreadable_ = found.unreadable;
    at_ = found.errorAt;
    return false;
  }
  at_ = window_.End();
  return false;
}

void RecordReader::Grow(int64_t end) {
  window_.Grow(end);
  if (stopped_ && !settled_) stopped_.reset();
}

}  // namespace kvd
