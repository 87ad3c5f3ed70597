#include "kvd/format/record_breaks.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "kvd/base/str_cat.h"
#include "kvd/format/framing.h"

namespace kvd {
namespace {

constexpr size_t prefixSize = static_cast<size_t>(FqueuePrefixSize);

std::string byteText(uint8_t b) {
  constexpr char digits[] = "0123456789abcdef";
  return {'0', 'x', digits[b >> 4], digits[b & 15]};
}

std::string countText(int64_t n, std::string_view one, std::string_view many) {
  return StrCat(n, " ", n == 1 ? one : many);
}

// Why the bytes at a break are not a record prefix: the first framing check that fails,
// or nothing when what is there is a valid prefix or one cut short by the end. `prefix`
// holds the 1 to 6 bytes of it that lie before the end.
std::optional<JudgedBreak> prefixFlaw(std::span<const uint8_t> prefix, JudgedBreak j) {
  j.brk.kind = RunEnd::Damaged;
  j.settled = true;
  if (prefix[0] != recordMarker) {
    j.brk.expected = "start marker 0x7e";
    j.brk.found = byteText(prefix[0]);
    return j;
  }
  const bool whole = prefix.size() == prefixSize;
  if (whole && prefix[5] != recordMarker) {
    j.brk.expected = "end marker 0x7e";
    j.brk.found = byteText(prefix[5]);
    return j;
  }
  // Size bytes that the end cuts off could still complete to zeros: that is the smallest
  // size they can stand for.
  std::array<uint8_t, prefixSize> bytes{};
  std::copy(prefix.begin(), prefix.end(), bytes.begin());
  const uint32_t size = RecordPayloadSize(bytes.data());
  if (size <= maxMessageSize) return std::nullopt;
  j.brk.expected = StrCat("payload size at most ", maxMessageSize);
  j.brk.found = prefix.size() >= 5 ? StrCat("payload size ", size) : StrCat("payload size ", size, " or more");
  // Until the end marker is there, more bytes may show a different flaw first.
  j.settled = whole;
  if (whole) j.brk.err = MessageSizeError(size);
  return j;
}

// What every judgement starts from: the break's place, and the bytes from there to `end`.
JudgedBreak breakAt(int64_t at, int64_t end, int64_t record) {
  JudgedBreak j;
  j.brk.offset = at;
  j.brk.record = record;
  j.brk.skippedBytes = end - at;
  j.brk.err = errUnexpectedEOF;
  j.searchFrom = at + 1;
  return j;
}

// A record, or its prefix, that the end cuts short.
JudgedBreak tornTail(std::span<const uint8_t> prefix, int64_t at, int64_t end, JudgedBreak j) {
  j.brk.kind = RunEnd::TornTail;
  j.settled = false;
  if (prefix.size() == prefixSize) {
    j.brk.expected = StrCat("payload of ", countText(RecordPayloadSize(prefix.data()), "byte", "bytes"));
    j.brk.found = StrCat(countText(end - at - FqueuePrefixSize, "byte", "bytes"), " before the end");
    if (j.brk.framedOffset) {
      StrAppend(&j.brk.found, ", framing ", countText(j.brk.framedRecords, "record", "records"), " from offset ",
                *j.brk.framedOffset, " to the end");
    }
  } else {
    j.brk.expected = StrCat("record prefix of ", prefixSize, " bytes");
    j.brk.found = StrCat(countText(end - at, "byte", "bytes"), " before the end");
  }
  return j;
}

JudgedBreak readFailed(JudgedBreak j, Error err, const Unreadable& unreadable) {
  j.brk.kind = RunEnd::ReadError;
  j.brk.expected = "readable bytes";
  j.brk.found = err.Message();
  if (unreadable.bytes > 0) {
    StrAppend(&j.brk.found, ", ", countText(unreadable.bytes, "unreadable byte", "unreadable bytes"), " from offset ",
              unreadable.offset);
    j.searchFrom = unreadable.End();
  }
  j.brk.unreadableOffset = unreadable.offset;
  j.brk.unreadableBytes = unreadable.bytes;
  j.brk.framedOffset.reset();
  j.brk.framedRecords = 0;
  j.brk.context.clear();
  j.brk.err = std::move(err);
  j.settled = true;
  return j;
}

// A read of the window's that failed, with the bytes it found unreadable.
JudgedBreak windowFailed(JudgedBreak j, Error err, const ReadWindow& window) {
  return readFailed(std::move(j), std::move(err), window.Blocked());
}

void readContext(ReadWindow& window, size_t contextBytes, Break* brk) {
  const auto side = static_cast<int64_t>(std::min(contextBytes, maxContextBytes));
  const int64_t from = std::max<int64_t>(0, brk->offset - side);
  const int64_t to = std::min(window.End(), brk->offset + 1 + side);
  brk->contextOffset = from;
  brk->context.resize(static_cast<size_t>(to - from));
  // The bytes only illustrate the break; when they cannot be read again, there are none.
  if (!window.ReadAt(from, brk->context).Ok()) brk->context.clear();
}

Result<int64_t> skipZeros(ReadWindow& window, int64_t from) {
  const int64_t end = window.End();
  int64_t at = from;
  bool refilled = false;
  while (at < end) {
    if (at == window.BufferedEnd()) {
      // The zeros before bytes that cannot be read still count.
      Error err = window.Ensure(at, window.Capacity());
      if (!err.Ok() && window.BufferedEnd() == at) return err;
      refilled = err.Ok();
    }
    const auto n = static_cast<size_t>(window.BufferedEnd() - at);
    const size_t zeros = ZeroBytesAtFront({window.At(at), n});
    at += static_cast<int64_t>(zeros);
    if (zeros < n) return at;
    // A hole reads as zeros without a byte on disk; a window of zeros asks where the data
    // resumes. Only a whole window: a short run of zeros is cheaper read than asked about.
    if (!refilled) continue;
    const Result<int64_t> data = window.DataFrom(at);
    if (!data.Ok()) return data.Err();
    if (data.Value() > at) {
      at = data.Value();
      window.Restart(at);
    }
  }
  return end;
}

// Zeros where a record should begin: a zero tail when they run to the end, else damage
// after which no record can start among them.
JudgedBreak judgeZeros(ReadWindow& window, int64_t at, JudgedBreak j) {
  const Result<int64_t> nonZero = skipZeros(window, at);
  if (!nonZero.Ok()) return windowFailed(std::move(j), nonZero.Err(), window);
  j.brk.expected = "start marker 0x7e";
  if (nonZero.Value() == window.End()) {
    j.brk.kind = RunEnd::ZeroTail;
    j.brk.found = StrCat(countText(window.End() - at, "zero byte", "zero bytes"), " to the end");
    return j;
  }
  j.brk.kind = RunEnd::Damaged;
  j.brk.found = byteText(0);
  j.searchFrom = nonZero.Value();
  j.settled = true;
  return j;
}

}  // namespace

std::string_view RunEndName(RunEnd end) {
  switch (end) {
    case RunEnd::Clean:
      return "clean";
    case RunEnd::TornTail:
      return "torn_tail";
    case RunEnd::ZeroTail:
      return "zero_tail";
    case RunEnd::Damaged:
      return "damaged";
    case RunEnd::ReadError:
      return "read_error";
  }
  return "";
}

JudgedBreak JudgeRecordBytes(std::span<const uint8_t> prefix, int64_t at, int64_t end, int64_t record) {
  JudgedBreak j = breakAt(at, end, record);
  if (std::optional<JudgedBreak> flaw = prefixFlaw(prefix, j)) return std::move(*flaw);
  return tornTail(prefix, at, end, std::move(j));
}

JudgedBreak JudgeInContext(ReadWindow& window, ResyncSearch& search, int64_t at, int64_t record,
                           std::optional<size_t> contextBytes) {
  const int64_t end = window.End();
  JudgedBreak j = breakAt(at, end, record);
  // Read while the bytes before the break are most likely still in the window.
  if (contextBytes) readContext(window, *contextBytes, &j.brk);

  const auto present = static_cast<size_t>(std::min<int64_t>(FqueuePrefixSize, end - at));
  if (Error err = window.Ensure(at, present); !err.Ok()) return windowFailed(std::move(j), std::move(err), window);
  std::array<uint8_t, prefixSize> bytes{};
  std::memcpy(bytes.data(), window.At(at), present);
  const std::span<const uint8_t> prefix(bytes.data(), present);

  if (prefix[0] == 0) return judgeZeros(window, at, std::move(j));
  if (std::optional<JudgedBreak> flaw = prefixFlaw(prefix, j)) return std::move(*flaw);
  // Framed right but cut short by the end: a writer cut off mid-append, whose file may be
  // growing still. A size field damaged in the middle of a file looks the same, and so
  // does a payload that holds records of its own; the records its would-be payload frames
  // up to the end are told, for an operator to look at, but never taken for records: a
  // guess either way would either lose the record being written or forge others.
  //
  // The record is read to the end first, in order: unreadable bytes in it make a read
  // error to go on after, and only a tail read whole is looked at again for what it frames.
  if (Error err = window.Ensure(end, 0); !err.Ok()) return windowFailed(std::move(j), std::move(err), window);
  if (present == prefixSize) {
    // A read that fails only now tells nothing of the framing.
    const TailFraming framing = search.FramedUpToEnd(at + FqueuePrefixSize);
    if (framing.err.Ok() && framing.offset) {
      j.brk.framedOffset = framing.offset;
      j.brk.framedRecords = framing.records;
    }
  }
  return tornTail(prefix, at, end, std::move(j));
}

JudgedBreak JudgeReadError(int64_t at, int64_t end, int64_t record, Error err, const Unreadable& unreadable) {
  JudgedBreak j = breakAt(at, end, record);
  return readFailed(std::move(j), std::move(err), unreadable);
}

}  // namespace kvd
