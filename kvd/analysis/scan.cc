#include "kvd/analysis/scan.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "kvd/analysis/scan_window.h"
#include "kvd/base/str_cat.h"
#include "kvd/coding/coding.h"
#include "kvd/format/record_io.h"

namespace kvd {
namespace {

constexpr uint8_t marker = recordMarker;
constexpr size_t prefixSize = static_cast<size_t>(FqueuePrefixSize);
// Room for a record prefix and the one after it, whatever the caller asked for.
constexpr size_t minReadBuffer = 64;

// A window larger than the data would only be memory to clear; a directory of small
// files is checked one small window at a time.
size_t windowSize(size_t asked, int64_t dataSize) {
  const size_t data = static_cast<size_t>(std::max<int64_t>(dataSize, 0));
  return std::max(std::min(asked, data), minReadBuffer);
}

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

// Why the bytes at a break are not a record, for a break that is not a zero tail: the
// first framing check that fails, or nothing when what is there is one record cut short by
// the end. `present` bytes of the prefix, 1 to 6, lie before the end.
struct Flaw {
  std::string expected;
  std::string found;
};

std::optional<Flaw> prefixFlaw(const std::array<uint8_t, prefixSize>& p, size_t present) {
  if (p[0] != marker) return Flaw{"start marker 0x7e", byteText(p[0])};
  if (present == prefixSize && p[5] != marker) return Flaw{"end marker 0x7e", byteText(p[5])};
  // Size bytes that the end cuts off could still complete to zeros: that is the smallest
  // size they can stand for.
  const uint32_t size = coding::DecodeBigEndian32(p.data() + 1);
  if (size <= maxMessageSize) return std::nullopt;
  const std::string limit = StrCat("payload size at most ", maxMessageSize);
  if (present >= 5) return Flaw{limit, StrCat("payload size ", size)};
  return Flaw{limit, StrCat("payload size ", size, " or more")};
}

// An intact stretch of records: where it stopped, why, and what it held.
struct RunStop {
  int64_t at = 0;
  int64_t records = 0;
  int64_t payloadBytes = 0;
  Error readError;
};

// A break classified: for damage, where the search for intact records starts.
struct Classified {
  Break brk;
  int64_t searchFrom = 0;
  Error readError;
};

struct Resync {
  std::optional<int64_t> at;
  Error readError;
  int64_t errorAt = 0;
};

class Scanner {
 public:
  Scanner(File& file, int64_t dataStart, int64_t end, const ScanOptions& options)
      : file_(file),
        options_(options),
        start_(dataStart),
        end_(std::max(end, dataStart)),
        window_(file, dataStart, end_, windowSize(options.readBuffer, end_ - start_), options.onProgress) {
    result_.dataStart = start_;
    result_.end = end_;
    result_.firstRunEnd = start_;
    prepareLocating();
  }

  ScanResult Run() {
    if (Result<int64_t> moved = file_.Seek(start_, Whence::Start); !moved.Ok()) {
      finishLocating();
      result_.endKind = RunEnd::ReadError;
      addReadError(start_, moved.Err());
      return finish();
    }
    int64_t at = start_;
    for (bool first = true;; first = false) {
      const RunStop stop = scanRun(at, first);
      endRun(stop, first);
      if (!stop.readError.Ok()) {
        if (first) result_.endKind = RunEnd::ReadError;
        addReadError(stop.at, stop.readError);
        break;
      }
      if (stop.at == end_) break;
      if (!resume(stop.at, first, &at)) break;
    }
    return finish();
  }

 private:
  RunStop scanRun(int64_t from, bool first);
  void walkWindow(bool first, int64_t* at, int64_t* records, int64_t* payloadBytes);
  Error deliver(int64_t offset, uint32_t size, bool first, int64_t number);
  void endRun(const RunStop& stop, bool first);
  // Classifies the break at `at` and, after damage, finds where records begin again.
  // False when the scan is over.
  bool resume(int64_t at, bool first, int64_t* next);
  Classified classify(int64_t at);
  Result<int64_t> skipZeros(int64_t from);
  Resync findResync(int64_t from);
  // `readAt` receives where a failed read began.
  Result<bool> isResyncPoint(int64_t at, int64_t* readAt);
  void addBreak(Break brk);
  void addReadError(int64_t at, const Error& err);
  bool keepsNextBreak() const { return result_.breaks.size() < options_.maxBreaks; }
  void readContext(Break* brk);

  void prepareLocating();
  // Settles every offset before `boundary`, the end of the first run's record number
  // `count` (0 for the start).
  void locateUpTo(int64_t boundary, int64_t count) {
    while (nextLocated_ < sortedOffsets_.size() && sortedOffsets_[nextLocated_].first < boundary) settleNext();
    lastBoundary_ = boundary;
    lastCount_ = count;
  }
  void settleNext();
  void finishLocating();

  ScanResult finish() {
    if (options_.onProgress) options_.onProgress(window_.BufferedEnd(), end_);
    return std::move(result_);
  }

  File& file_;
  const ScanOptions& options_;
  const int64_t start_;
  const int64_t end_;
  ScanWindow window_;
  ScanResult result_;
  // Intact records so far, of every run.
  int64_t allRecords_ = 0;
  // The kept damaged break whose resync the current run follows.
  std::optional<size_t> openBreak_;
  // A payload that does not lie whole in the window, gathered for onRecord.
  std::vector<uint8_t> payload_;

  // The offsets to locate in increasing order, with their index in options_.offsets.
  std::vector<std::pair<int64_t, size_t>> sortedOffsets_;
  size_t nextLocated_ = 0;
  int64_t lastBoundary_ = 0;
  int64_t lastCount_ = 0;
};

// The loop every byte of an intact file goes through: it looks at each prefix where it lies
// in the window, and touches the payload only to read it through or hand it over.
RunStop Scanner::scanRun(int64_t from, bool first) {
  const bool deliverRecords = static_cast<bool>(options_.onRecord);
  int64_t at = from;
  int64_t records = 0;
  int64_t payloadBytes = 0;
  const auto stop = [&](Error err = Error()) { return RunStop{at, records, payloadBytes, std::move(err)}; };
  while (at < end_) {
    if (!deliverRecords) walkWindow(first, &at, &records, &payloadBytes);
    if (at + FqueuePrefixSize > window_.BufferedEnd()) {
      if (at + FqueuePrefixSize > end_) return stop();
      if (Error err = window_.Ensure(at, prefixSize); !err.Ok()) return stop(std::move(err));
    }
    const uint8_t* prefix = window_.At(at);
    if (!ValidRecordPrefix(prefix)) return stop();
    const uint32_t size = coding::DecodeBigEndian32(prefix + 1);
    const int64_t next = at + FqueuePrefixSize + size;
    if (next > end_) return stop();
    if (deliverRecords) {
      if (Error err = deliver(at, size, first, allRecords_ + records + 1); !err.Ok()) return stop(std::move(err));
    } else if (next > window_.BufferedEnd()) {
      if (Error err = window_.Ensure(next, 0); !err.Ok()) return stop(std::move(err));
    }
    ++records;
    payloadBytes += size;
    if (first) locateUpTo(next, records);
    at = next;
  }
  return stop();
}

// The records that lie whole in the window, walked with everything the loop needs in
// registers: this is where a check of an intact file spends its time. It stops at the first
// record that is broken or does not fit in the window, for the general loop to look at.
void Scanner::walkWindow(bool first, int64_t* at, int64_t* records, int64_t* payloadBytes) {
  const int64_t limit = std::min(window_.BufferedEnd(), end_);
  if (*at >= limit) return;
  const uint8_t* const begin = window_.At(*at);
  const uint8_t* const stop = window_.At(limit);
  const uint8_t* p = begin;
  int64_t count = *records;
  int64_t bytes = *payloadBytes;
  // Offsets to locate are rare; one comparison per record finds whether one lies ahead.
  const auto pendingTarget = [&] {
    return first && nextLocated_ < sortedOffsets_.size() ? sortedOffsets_[nextLocated_].first : INT64_MAX;
  };
  int64_t target = pendingTarget();
  while (stop - p >= static_cast<std::ptrdiff_t>(prefixSize) && ValidRecordPrefix(p)) {
    const uint32_t size = coding::DecodeBigEndian32(p + 1);
    if (static_cast<size_t>(stop - p) - prefixSize < size) break;
    const int64_t here = *at + (p - begin);
    p += prefixSize + size;
    ++count;
    bytes += size;
    if (here + static_cast<int64_t>(prefixSize + size) > target) {
      lastBoundary_ = here;
      lastCount_ = count - 1;
      locateUpTo(here + static_cast<int64_t>(prefixSize + size), count);
      target = pendingTarget();
    }
  }
  *at += p - begin;
  *records = count;
  *payloadBytes = bytes;
  if (first) {
    lastBoundary_ = *at;
    lastCount_ = count;
  }
}

Error Scanner::deliver(int64_t offset, uint32_t size, bool first, int64_t number) {
  const int64_t payloadAt = offset + FqueuePrefixSize;
  std::span<const uint8_t> payload;
  if (prefixSize + size <= window_.Capacity()) {
    if (Error err = window_.Ensure(offset, prefixSize + size); !err.Ok()) return err;
    payload = {window_.At(payloadAt), size};
  } else {
    payload_.resize(size);
    for (size_t copied = 0; copied < size;) {
      const int64_t at = payloadAt + static_cast<int64_t>(copied);
      if (Error err = window_.Ensure(at, std::min(window_.Capacity(), size - copied)); !err.Ok()) return err;
      const size_t n = std::min(size - copied, static_cast<size_t>(window_.BufferedEnd() - at));
      std::memcpy(payload_.data() + copied, window_.At(at), n);
      copied += n;
    }
    payload = payload_;
  }
  options_.onRecord(ScannedRecord{number, offset, first, payload});
  return Error();
}

void Scanner::endRun(const RunStop& stop, bool first) {
  allRecords_ += stop.records;
  if (first) {
    result_.records = stop.records;
    result_.payloadBytes = stop.payloadBytes;
    result_.firstRunEnd = stop.at;
    finishLocating();
    return;
  }
  result_.recoveredRecords += stop.records;
  result_.recoveredPayloadBytes += stop.payloadBytes;
  if (openBreak_) {
    Break& opened = result_.breaks[*openBreak_];
    opened.recordsAfter = stop.records;
    opened.payloadBytesAfter = stop.payloadBytes;
  }
}

bool Scanner::resume(int64_t at, bool first, int64_t* next) {
  Classified c = classify(at);
  if (first) result_.endKind = c.brk.kind;
  if (c.brk.kind != RunEnd::Damaged) {
    if (!c.readError.Ok()) result_.readError = std::move(c.readError);
    addBreak(std::move(c.brk));
    return false;
  }
  const Resync resync = findResync(c.searchFrom);
  if (resync.at) {
    c.brk.resyncOffset = resync.at;
    c.brk.skippedBytes = *resync.at - at;
  } else if (!resync.readError.Ok()) {
    c.brk.skippedBytes = resync.errorAt - at;
  }
  openBreak_ = keepsNextBreak() ? std::optional<size_t>(result_.breaks.size()) : std::nullopt;
  addBreak(std::move(c.brk));
  if (!resync.readError.Ok()) addReadError(resync.errorAt, resync.readError);
  if (!resync.at) return false;
  *next = *resync.at;
  return true;
}

Classified Scanner::classify(int64_t at) {
  Classified c;
  c.brk.offset = at;
  c.brk.record = allRecords_ + 1;
  c.brk.skippedBytes = end_ - at;
  // Read while the bytes before the break are most likely still in the window.
  if (keepsNextBreak()) readContext(&c.brk);

  const auto readFailed = [&](Error err) {
    c.brk.kind = RunEnd::ReadError;
    c.brk.expected = "readable bytes";
    c.brk.found = err.Message();
    c.brk.context.clear();
    c.readError = std::move(err);
    return std::move(c);
  };
  const auto present = static_cast<size_t>(std::min<int64_t>(FqueuePrefixSize, end_ - at));
  if (Error err = window_.Ensure(at, present); !err.Ok()) return readFailed(std::move(err));
  std::array<uint8_t, prefixSize> prefix{};
  std::memcpy(prefix.data(), window_.At(at), present);

  if (prefix[0] == 0) {
    const Result<int64_t> nonZero = skipZeros(at);
    if (!nonZero.Ok()) return readFailed(nonZero.Err());
    if (nonZero.Value() == end_) {
      c.brk.kind = RunEnd::ZeroTail;
      c.brk.expected = "start marker 0x7e";
      c.brk.found = StrCat(countText(end_ - at, "zero byte", "zero bytes"), " to the end");
      return c;
    }
    c.brk.kind = RunEnd::Damaged;
    c.brk.expected = "start marker 0x7e";
    c.brk.found = byteText(0);
    // No record can start among zeros.
    c.searchFrom = nonZero.Value();
    return c;
  }

  if (std::optional<Flaw> flaw = prefixFlaw(prefix, present)) {
    c.brk.kind = RunEnd::Damaged;
    c.brk.expected = std::move(flaw->expected);
    c.brk.found = std::move(flaw->found);
    c.searchFrom = at + 1;
    return c;
  }
  // Framed right but cut short by the end. A writer cut off mid-append leaves that, but so
  // does a damaged size field in the middle of a file; the difference is whether intact
  // records follow inside the would-be payload. Without this look a damaged size would
  // pass for a tail a writer may still be filling, and a salvage would drop every record
  // after it. The search reads what is there of the record, for a read error there is
  // worth knowing too.
  if (present == prefixSize) {
    Resync inside = findResync(at + 1);
    if (!inside.readError.Ok()) return readFailed(std::move(inside.readError));
    if (inside.at) {
      c.brk.kind = RunEnd::Damaged;
      c.brk.expected = StrCat("payload of ", countText(coding::DecodeBigEndian32(prefix.data() + 1), "byte", "bytes"));
      c.brk.found = StrCat(countText(end_ - at - FqueuePrefixSize, "byte", "bytes"),
                           " before the end, with intact records inside from offset ", *inside.at);
      c.searchFrom = *inside.at;
      return c;
    }
  }
  if (Error err = window_.Ensure(end_, 0); !err.Ok()) return readFailed(std::move(err));
  c.brk.kind = RunEnd::TornTail;
  if (present == prefixSize) {
    c.brk.expected = StrCat("payload of ", countText(coding::DecodeBigEndian32(prefix.data() + 1), "byte", "bytes"));
    c.brk.found = StrCat(countText(end_ - at - FqueuePrefixSize, "byte", "bytes"), " before the end");
  } else {
    c.brk.expected = StrCat("record prefix of ", prefixSize, " bytes");
    c.brk.found = StrCat(countText(end_ - at, "byte", "bytes"), " before the end");
  }
  return c;
}

Result<int64_t> Scanner::skipZeros(int64_t from) {
  int64_t at = from;
  while (at < end_) {
    if (at == window_.BufferedEnd()) {
      if (Error err = window_.Ensure(at, window_.Capacity()); !err.Ok()) return err;
    }
    const auto n = static_cast<size_t>(window_.BufferedEnd() - at);
    const size_t zeros = firstNonZero(window_.At(at), n);
    at += static_cast<int64_t>(zeros);
    if (zeros < n) return at;
  }
  return end_;
}

// The first offset from `from` on where a valid prefix begins whose record fits before
// the end and is followed by the end or by another valid prefix. Requiring the second
// prefix keeps the search from stopping at a "~" inside a payload that happens to frame a
// plausible size.
Resync Scanner::findResync(int64_t from) {
  // A failed read in the window began where the buffered bytes end.
  const auto failedRead = [&](Error err) { return Resync{std::nullopt, std::move(err), window_.BufferedEnd()}; };
  int64_t at = from;
  while (at + FqueuePrefixSize <= end_) {
    if (at + FqueuePrefixSize > window_.BufferedEnd()) {
      if (Error err = window_.Ensure(at, window_.Capacity()); !err.Ok()) return failedRead(std::move(err));
    }
    const auto n = static_cast<size_t>(window_.BufferedEnd() - at);
    const auto* hit = static_cast<const uint8_t*>(std::memchr(window_.At(at), marker, n));
    if (hit == nullptr) {
      at += static_cast<int64_t>(n);
      continue;
    }
    at += hit - window_.At(at);
    if (at + FqueuePrefixSize > end_) break;
    if (at + FqueuePrefixSize > window_.BufferedEnd()) {
      if (Error err = window_.Ensure(at, prefixSize); !err.Ok()) return failedRead(std::move(err));
    }
    int64_t peekedAt = 0;
    const Result<bool> found = isResyncPoint(at, &peekedAt);
    if (!found.Ok()) return {std::nullopt, found.Err(), peekedAt};
    if (found.Value()) return {at, Error(), 0};
    ++at;
  }
  // The last few bytes, too short for a record, are still read.
  if (Error err = window_.Ensure(end_, 0); !err.Ok()) return failedRead(std::move(err));
  return {};
}

Result<bool> Scanner::isResyncPoint(int64_t at, int64_t* readAt) {
  *readAt = window_.BufferedEnd();
  const uint8_t* prefix = window_.At(at);
  if (!ValidRecordPrefix(prefix)) return false;
  const int64_t next = at + FqueuePrefixSize + coding::DecodeBigEndian32(prefix + 1);
  if (next == end_) return true;
  if (next + FqueuePrefixSize > end_) return false;
  if (next + FqueuePrefixSize <= window_.BufferedEnd()) return ValidRecordPrefix(window_.At(next));
  // Within reach of the window the bytes are read ahead, as they would be anyway; past it,
  // only the six bytes are fetched.
  const int64_t reach = next + FqueuePrefixSize - at;
  if (reach <= static_cast<int64_t>(window_.Capacity())) {
    if (Error err = window_.Ensure(at, static_cast<size_t>(reach)); !err.Ok()) return err;
    return ValidRecordPrefix(window_.At(next));
  }
  std::array<uint8_t, prefixSize> following{};
  *readAt = next;
  if (Error err = window_.ReadAt(next, following); !err.Ok()) return err;
  return ValidRecordPrefix(following.data());
}

void Scanner::readContext(Break* brk) {
  const auto side = static_cast<int64_t>(std::min(options_.contextBytes, maxContextBytes));
  const int64_t from = std::max<int64_t>(0, brk->offset - side);
  const int64_t to = std::min(end_, brk->offset + 1 + side);
  brk->contextOffset = from;
  brk->context.resize(static_cast<size_t>(to - from));
  // The bytes only illustrate the break; when they cannot be read again, there are none.
  if (!window_.ReadAt(from, brk->context).Ok()) brk->context.clear();
}

void Scanner::addBreak(Break brk) {
  ++result_.breakCount;
  if (keepsNextBreak()) result_.breaks.push_back(std::move(brk));
}

void Scanner::addReadError(int64_t at, const Error& err) {
  Break brk;
  brk.offset = at;
  brk.record = allRecords_ + 1;
  brk.kind = RunEnd::ReadError;
  brk.expected = "readable bytes";
  brk.found = err.Message();
  brk.skippedBytes = end_ - at;
  result_.readError = err;
  addBreak(std::move(brk));
}

void Scanner::prepareLocating() {
  const std::vector<int64_t>& offsets = options_.offsets;
  result_.located.resize(offsets.size());
  sortedOffsets_.reserve(offsets.size());
  for (size_t i = 0; i < offsets.size(); ++i) {
    result_.located[i].offset = offsets[i];
    sortedOffsets_.emplace_back(offsets[i], i);
  }
  std::sort(sortedOffsets_.begin(), sortedOffsets_.end());
  // Offsets before the records, in the header block or negative, are on no boundary.
  for (; nextLocated_ < sortedOffsets_.size() && sortedOffsets_[nextLocated_].first < start_; ++nextLocated_) {
    result_.located[sortedOffsets_[nextLocated_].second].onBoundary = false;
  }
  lastBoundary_ = start_;
  lastCount_ = 0;
}

void Scanner::settleNext() {
  const auto& [offset, index] = sortedOffsets_[nextLocated_++];
  result_.located[index].onBoundary = offset == lastBoundary_;
  result_.located[index].recordsBefore = lastCount_;
}

void Scanner::finishLocating() {
  while (nextLocated_ < sortedOffsets_.size()) settleNext();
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

ScanResult ScanRecords(File& file, int64_t dataStart, int64_t end, const ScanOptions& options) {
  return Scanner(file, dataStart, end, options).Run();
}

}  // namespace kvd
