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

// Index of the first byte that is not zero, or n. Zero tails can be gigabytes of
// preallocated space, so it looks at a word at a time.
size_t firstNonZero(const uint8_t* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, p + i, 8);
    if (word != 0) break;
  }
  while (i < n && p[i] == 0) ++i;
  return i;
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
  } else {
    j.brk.expected = StrCat("record prefix of ", prefixSize, " bytes");
    j.brk.found = StrCat(countText(end - at, "byte", "bytes"), " before the end");
  }
  return j;
}

JudgedBreak readFailed(JudgedBreak j, Error err) {
  j.brk.kind = RunEnd::ReadError;
  j.brk.expected = "readable bytes";
  j.brk.found = err.Message();
  j.brk.context.clear();
  j.brk.err = std::move(err);
  j.settled = true;
  return j;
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
  while (at < end) {
    if (at == window.BufferedEnd()) {
      if (Error err = window.Ensure(at, window.Capacity()); !err.Ok()) return err;
    }
    const auto n = static_cast<size_t>(window.BufferedEnd() - at);
    const size_t zeros = firstNonZero(window.At(at), n);
    at += static_cast<int64_t>(zeros);
    if (zeros < n) return at;
  }
  return end;
}

// Zeros where a record should begin: a zero tail when they run to the end, else damage
// after which no record can start among them.
JudgedBreak judgeZeros(ReadWindow& window, int64_t at, JudgedBreak j) {
  const Result<int64_t> nonZero = skipZeros(window, at);
  if (!nonZero.Ok()) return readFailed(std::move(j), nonZero.Err());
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

// Whether a valid prefix at `at` (in the window) is followed by the end or by another valid
// prefix. `readAt` receives where a failed read began.
Result<bool> isResyncPoint(ReadWindow& window, int64_t at, int64_t* readAt) {
  const int64_t end = window.End();
  *readAt = window.BufferedEnd();
  const uint8_t* prefix = window.At(at);
  if (!ValidRecordPrefix(prefix)) return false;
  const int64_t next = at + FqueuePrefixSize + RecordPayloadSize(prefix);
  if (next == end) return true;
  if (next > end - FqueuePrefixSize) return false;
  if (next + FqueuePrefixSize <= window.BufferedEnd()) return ValidRecordPrefix(window.At(next));
  // Within reach of the window the bytes are read ahead, as they would be anyway; past it,
  // only the six bytes are fetched.
  const int64_t reach = next + FqueuePrefixSize - at;
  if (reach <= static_cast<int64_t>(window.Capacity())) {
    if (Error err = window.Ensure(at, static_cast<size_t>(reach)); !err.Ok()) return err;
    return ValidRecordPrefix(window.At(next));
  }
  std::array<uint8_t, prefixSize> following{};
  *readAt = next;
  if (Error err = window.ReadAt(next, following); !err.Ok()) return err;
  return ValidRecordPrefix(following.data());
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

JudgedBreak JudgeInContext(ReadWindow& window, int64_t at, int64_t record, std::optional<size_t> contextBytes) {
  const int64_t end = window.End();
  JudgedBreak j = breakAt(at, end, record);
  // Read while the bytes before the break are most likely still in the window.
  if (contextBytes) readContext(window, *contextBytes, &j.brk);

  const auto present = static_cast<size_t>(std::min<int64_t>(FqueuePrefixSize, end - at));
  if (Error err = window.Ensure(at, present); !err.Ok()) return readFailed(std::move(j), std::move(err));
  std::array<uint8_t, prefixSize> bytes{};
  std::memcpy(bytes.data(), window.At(at), present);
  const std::span<const uint8_t> prefix(bytes.data(), present);

  if (prefix[0] == 0) return judgeZeros(window, at, std::move(j));
  if (std::optional<JudgedBreak> flaw = prefixFlaw(prefix, j)) return std::move(*flaw);
  // Framed right but cut short by the end. A writer cut off mid-append leaves that, but so
  // does a damaged size field in the middle of a file; the difference is whether intact
  // records follow inside the would-be payload. Without this look a damaged size would
  // pass for a tail a writer may still be filling, and a salvage would drop every record
  // after it. The search reads what is there of the record, for a read error there is
  // worth knowing too.
  if (present == prefixSize) {
    ResyncPoint inside = FindResync(window, at + 1);
    if (!inside.err.Ok()) return readFailed(std::move(j), std::move(inside.err));
    if (inside.at) {
      j.brk.kind = RunEnd::Damaged;
      j.brk.expected = StrCat("payload of ", countText(RecordPayloadSize(prefix.data()), "byte", "bytes"));
      j.brk.found = StrCat(countText(end - at - FqueuePrefixSize, "byte", "bytes"),
                           " before the end, with intact records inside from offset ", *inside.at);
      j.searchFrom = *inside.at;
      return j;
    }
  }
  if (Error err = window.Ensure(end, 0); !err.Ok()) return readFailed(std::move(j), std::move(err));
  return tornTail(prefix, at, end, std::move(j));
}

// Requiring the second prefix keeps the search from stopping at a "~" inside a payload
// that happens to frame a plausible size.
ResyncPoint FindResync(ReadWindow& window, int64_t from) {
  const int64_t end = window.End();
  // A failed read in the window began where the buffered bytes end.
  const auto failedRead = [&](Error err) { return ResyncPoint{std::nullopt, std::move(err), window.BufferedEnd()}; };
  int64_t at = from;
  while (at <= end - FqueuePrefixSize) {
    if (at + FqueuePrefixSize > window.BufferedEnd()) {
      if (Error err = window.Ensure(at, window.Capacity()); !err.Ok()) return failedRead(std::move(err));
    }
    const auto n = static_cast<size_t>(window.BufferedEnd() - at);
    const auto* hit = static_cast<const uint8_t*>(std::memchr(window.At(at), recordMarker, n));
    if (hit == nullptr) {
      at += static_cast<int64_t>(n);
      continue;
    }
    at += hit - window.At(at);
    if (at > end - FqueuePrefixSize) break;
    if (at + FqueuePrefixSize > window.BufferedEnd()) {
      if (Error err = window.Ensure(at, prefixSize); !err.Ok()) return failedRead(std::move(err));
    }
    int64_t peekedAt = 0;
    const Result<bool> found = isResyncPoint(window, at, &peekedAt);
    if (!found.Ok()) return {std::nullopt, found.Err(), peekedAt};
    if (found.Value()) return {at, Error(), 0};
    ++at;
  }
  // The last few bytes, too short for a record, are still read.
  if (Error err = window.Ensure(end, 0); !err.Ok()) return failedRead(std::move(err));
  return {};
}

}  // namespace kvd
