#include "kvd/format/resync.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <utility>

#include "kvd/format/framing.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KVD_RUNTIME_AVX2 1
#endif

namespace kvd {
namespace {

constexpr int64_t prefixSize = FqueuePrefixSize;

// The offsets the map takes in with one read: large enough that its reads cost little
// beside the window's, small beside the ring.
constexpr int64_t chunkOffsets = int64_t{64} << 10;
constexpr size_t chunkBytes = chunkOffsets + prefixSize - 1;

// The map must hold every offset from a candidate's payload to the prefix after its
// record, and a read's worth beyond: about 1.3 MiB of bits, taken up to a power of two
// (2 MiB) so that an offset's place in the ring is a mask, not a division, in the loop that
// looks up a bit for every candidate.
constexpr int64_t ringBits =
    static_cast<int64_t>(std::bit_ceil(uint64_t{maxMessageSize} + 2 * prefixSize + chunkOffsets + 64));
constexpr uint64_t ringMask = ringBits - 1;
constexpr size_t ringWords = ringBits / 64;
// The map's memory: its ring, then the bytes of one of its reads.
constexpr size_t mapWords = ringWords + (chunkBytes + 7) / 8;

// Payloads no larger are held beside the map; a larger one takes its room. A map given up
// for a payload at least this large costs at most the rest of a record's reach to learn
// again, read for read less than the payload itself.
constexpr size_t maxPayloadBesideMap = size_t{4} << 20;
// Room for either, taken once: pages are the system's only once written, so a plain check
// holds the map's and a large payload no more than its own.
constexpr size_t memoryWords = std::max(mapWords + maxPayloadBesideMap / 8, (size_t{maxMessageSize} + 7) / 8);

size_t wordsOf(size_t bytes) { return (bytes + 7) / 8; }

// The offsets whose candidates are taken together from the map.
constexpr int64_t batchOffsets = 256;

// A stream writes a note this far ahead or more some notes after it is taken, and all of
// them twice as often as the pass goes this far.
constexpr int64_t delayedReach = int64_t{64} << 10;
constexpr size_t delayedNotes = 64;

#if defined(KVD_RUNTIME_AVX2)
// The prefix test of ValidPrefixBits on 64 offsets, 32 at a time, for processors that have
// AVX2; the build may not assume it.
__attribute__((target("avx2"))) inline __m256i load32(const uint8_t* q, int i) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + i));
}

__attribute__((target("avx2"))) uint64_t validPrefixBitsAvx2(const uint8_t* p) {
  const __m256i marker = _mm256_set1_epi8(static_cast<char>(recordMarker));
  const __m256i zero = _mm256_setzero_si256();
  uint64_t bits = 0;
  for (int block = 0; block < 2; ++block) {
    const uint8_t* const q = p + 32 * block;
    const __m256i starts = _mm256_cmpeq_epi8(load32(q, 0), marker);
    if (_mm256_movemask_epi8(starts) == 0) continue;
    const __m256i b2 = load32(q, 2);
    const __m256i below = _mm256_cmpeq_epi8(_mm256_min_epu8(b2, _mm256_set1_epi8(static_cast<char>(0x9f))), b2);
    const __m256i limit = _mm256_and_si256(_mm256_cmpeq_epi8(b2, _mm256_set1_epi8(static_cast<char>(0xa0))),
                                           _mm256_cmpeq_epi8(_mm256_or_si256(load32(q, 3), load32(q, 4)), zero));
    __m256i valid = _mm256_and_si256(starts, _mm256_cmpeq_epi8(load32(q, 5), marker));
    valid = _mm256_and_si256(valid, _mm256_cmpeq_epi8(load32(q, 1), zero));
    valid = _mm256_and_si256(valid, _mm256_or_si256(below, limit));
    bits |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(valid))} << (32 * block);
  }
  return bits;
}

const bool haveAvx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

size_t ZeroBytesAtFront(std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, p + i, 8);
    if (word != 0) break;
  }
  while (i < n && p[i] == 0) ++i;
  return i;
}

uint64_t ValidPrefixBits(std::span<const uint8_t> bytes) {
  if (bytes.size() < static_cast<size_t>(prefixSize)) return 0;
  const size_t offsets = std::min<size_t>(64, bytes.size() - (prefixSize - 1));
  const uint8_t* const p = bytes.data();
  uint64_t bits = 0;
#if defined(__SSE2__)
  // The size test below is written for this limit: a zero high byte, then below 0xa0, or
  // 0xa0 followed by two zeros.
  static_assert(maxMessageSize == 0x00a00000);
#if defined(KVD_RUNTIME_AVX2)
  if (offsets == 64 && haveAvx2) return validPrefixBitsAvx2(p);
#endif
  if (offsets == 64) {
    const __m128i marker = _mm_set1_epi8(static_cast<char>(recordMarker));
    const __m128i zero = _mm_setzero_si128();
    for (int block = 0; block < 4; ++block) {
      const uint8_t* const q = p + 16 * block;
      const auto load = [q](int i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i)); };
      const __m128i starts = _mm_cmpeq_epi8(load(0), marker);
      if (_mm_movemask_epi8(starts) == 0) continue;
      const __m128i b2 = load(2);
      const __m128i below = _mm_cmpeq_epi8(_mm_min_epu8(b2, _mm_set1_epi8(static_cast<char>(0x9f))), b2);
      const __m128i limit = _mm_and_si128(_mm_cmpeq_epi8(b2, _mm_set1_epi8(static_cast<char>(0xa0))),
                                          _mm_cmpeq_epi8(_mm_or_si128(load(3), load(4)), zero));
      __m128i valid = _mm_and_si128(starts, _mm_cmpeq_epi8(load(5), marker));
      valid = _mm_and_si128(valid, _mm_cmpeq_epi8(load(1), zero));
      valid = _mm_and_si128(valid, _mm_or_si128(below, limit));
      bits |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(valid))} << (16 * block);
    }
    return bits;
  }
#endif
  for (size_t i = 0; i < offsets; ++i) {
    if (p[i] == recordMarker && ValidRecordPrefix(p + i)) bits |= uint64_t{1} << i;
  }
  return bits;
}

// Data smaller than the ring has each offset at its own place in it, so the ring, a read
// and a payload need no more memory than the data.
ResyncSearch::Layout ResyncSearch::layoutFor(int64_t end) {
  if (end >= ringBits) return {ringWords, mapWords, memoryWords};
  const auto data = static_cast<size_t>(end);
  const size_t ring = data / 64 + 1;
  const size_t beside = ring + wordsOf(std::min(chunkBytes, data));
  return {ring, beside, std::max(beside + wordsOf(std::min(maxPayloadBesideMap, data)), wordsOf(data))};
}

void ResyncSearch::ensureMemory(size_t payload) {
  Layout needed = layoutFor(window_.End());
  // A record the end cuts short may be gathered on as the data grows, up to its size.
  needed.words = std::max(needed.words, wordsOf(payload) + (payload <= maxPayloadBesideMap ? needed.besideAt : 0));
  if (memory_ && needed.ringWords <= layout_.ringWords && needed.besideAt <= layout_.besideAt &&
      needed.words <= layout_.words) {
    return;
  }
  // Data that grew: what the memory held is let go first.
  memory_.reset();
  memory_ = std::make_unique_for_overwrite<uint64_t[]>(needed.words);
  layout_ = needed;
  bits_ = nullptr;
  chunk_ = nullptr;
  mapped_ = false;
}

void ResyncSearch::allocate() {
  ensureMemory(0);
  bits_ = memory_.get();
  chunk_ = reinterpret_cast<uint8_t*>(bits_ + layout_.ringWords);
}

uint8_t* ResyncSearch::PayloadRoom(size_t size) {
  ensureMemory(size);
  if (size <= maxPayloadBesideMap) return reinterpret_cast<uint8_t*>(memory_.get() + layout_.besideAt);
  bits_ = nullptr;
  chunk_ = nullptr;
  mapped_ = false;
  return reinterpret_cast<uint8_t*>(memory_.get());
}

void ResyncSearch::put(int64_t at, uint64_t bits, int64_t count) {
  assert(count > 0 && count <= 64);
  const auto index = static_cast<uint64_t>(at) & ringMask;
  const size_t word = index / 64;
  const auto shift = static_cast<unsigned>(index % 64);
  if (shift == 0 && count == 64) {
    bits_[word] = bits;
    return;
  }
  const uint64_t mask = count == 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
  bits &= mask;
  bits_[word] = (bits_[word] & ~(mask << shift)) | (bits << shift);
  if (shift != 0 && count > 64 - shift) {
    const size_t after = word + 1 == ringWords ? 0 : word + 1;
    bits_[after] = (bits_[after] & ~(mask >> (64 - shift))) | (bits >> (64 - shift));
  }
}

bool ResyncSearch::bit(int64_t at) const {
  const auto index = static_cast<uint64_t>(at) & ringMask;
  return ((bits_[index / 64] >> (index % 64)) & 1) != 0;
}

ResyncPoint ResyncSearch::failed(Error err) const {
  // The window's reads stop where they failed.
  return {std::nullopt, std::move(err), window_.BufferedEnd(), window_.Blocked()};
}

bool ResyncSearch::mapHolds(int64_t from, int64_t to) const {
  return mapped_ && from >= mapFrom_ && to <= mapTo_ && from >= mapTo_ - ringBits;
}

uint64_t ResyncSearch::mapBits(int64_t at) const {
  const auto index = static_cast<uint64_t>(at) & ringMask;
  const size_t word = index / 64;
  const auto shift = static_cast<unsigned>(index % 64);
  if (shift == 0) return bits_[word];
  return (bits_[word] >> shift) | (bits_[word + 1 == ringWords ? 0 : word + 1] << (64 - shift));
}

// A search over the window, the way the bytes are read anyway, stopping at each marker;
// only a record too long for the window sends it to the map for the prefix after it.
// Requiring that second prefix keeps the search from stopping at a "~" inside a payload
// that happens to frame a plausible size.
ResyncPoint ResyncSearch::Find(int64_t from) {
  const int64_t end = window_.End();
  // What lies between the window and `from` is passed over unread: damage already judged,
  // or bytes that cannot be read.
  if (from < window_.Start() || from > window_.BufferedEnd()) window_.Restart(from);
  // A valid prefix has a zero after its marker, so two of them lie at least two bytes apart.
  static_assert(maxBatch >= batchOffsets / 2);
  std::array<int64_t, maxBatch> candidates;
  int64_t at = from;
  // Only a known end bounds where records can end. A stream sees a hit only where the
  // record ends, up to the largest size past the candidate, so the searches after it go
  // through what it passed candidate by candidate, with the map they build there once,
  // rather than stream over it again for each resync point in it.
  // A stream takes the window's bytes a word of offsets at a time.
  const bool streams = end != ReadWindow::unknownEnd && window_.Capacity() >= 64 + prefixSize - 1;
  int64_t streamFrom = !streams || streamAfter_ >= end - from ? INT64_MAX : std::max(from + streamAfter_, streamedTo_);
  while (at <= end - prefixSize) {
    if (at + prefixSize > window_.BufferedEnd()) {
      // The bytes before unreadable ones are still searched.
      Error err = window_.Ensure(at, window_.Capacity());
      if (!err.Ok() && window_.BufferedEnd() - at < prefixSize) return failed(std::move(err));
      // A hole is nothing but zeros, which hold no marker: a window of zeros asks where the
      // data resumes.
      const auto buffered = static_cast<size_t>(window_.BufferedEnd() - at);
      if (err.Ok() && ZeroBytesAtFront({window_.At(at), buffered}) == buffered) {
        const Result<int64_t> data = window_.DataFrom(window_.BufferedEnd());
        if (!data.Ok()) return {std::nullopt, data.Err(), window_.BufferedEnd(), {}};
        if (data.Value() > window_.BufferedEnd()) {
          at = data.Value();
          window_.Restart(at);
          continue;
        }
      }
    }
    if (at >= streamFrom) {
      const Streamed streamed = stream(at);
      if (streamed.throughToEnd) {
        streamedTo_ = end;
        break;
      }
      // The candidates since the stopping point's reach are taken again one by one.
      at = streamed.againFrom;
      streamedTo_ = streamed.stoppedAt + 64;
      streamFrom = std::max(streamFrom, streamedTo_);
      if (at < window_.Start() || at > window_.BufferedEnd()) window_.Restart(at);
      continue;
    }
    const int64_t buffered = window_.BufferedEnd();
    size_t count = 0;
    const auto collect = [&](int64_t word, uint64_t bits) {
      for (; bits != 0; bits &= bits - 1) candidates[count++] = word + std::countr_zero(bits);
    };
    if (buffered - at >= batchOffsets + prefixSize - 1 && mapHolds(at, at + batchOffsets)) {
      // Where the map has looked already, its bits are the candidates, and most batches of
      // them are told apart from the map alone; the rest are taken one by one.
      at = passQuietBatches(at, std::min(buffered - (prefixSize - 1), mapTo_));
      if (at + batchOffsets > std::min(buffered - (prefixSize - 1), mapTo_)) continue;
      for (int64_t word = at; word < at + batchOffsets; word += 64) collect(word, mapBits(word));
      at += batchOffsets;
    } else {
      const uint8_t* const start = window_.At(at);
      const auto offsets = static_cast<size_t>(buffered - at - (prefixSize - 1));
      const auto* hit = static_cast<const uint8_t*>(std::memchr(start, recordMarker, offsets));
      if (hit == nullptr) {
        at += static_cast<int64_t>(offsets);
        continue;
      }
      const int64_t word = at + (hit - start);
      collect(word, ValidPrefixBits({window_.At(word), static_cast<size_t>(buffered - word)}));
      at = word + std::min<int64_t>(64, buffered - word - (prefixSize - 1));
    }
    if (count == 0) continue;
    const Result<std::optional<int64_t>> found = firstResyncPoint({candidates.data(), count});
    if (!found.Ok()) return {std::nullopt, found.Err(), mapFailedAt_, {}};
    if (found.Value()) return {found.Value(), Error(), 0, {}};
  }
  // The last few bytes, too short for a record, are still read.
  if (Error err = window_.Ensure(end, 0); !err.Ok()) return failed(std::move(err));
  return {};
}

// One pass over the bytes in the window's reads, in order: each candidate notes where its
// record ends in a ring of awaited offsets, and each offset the pass reaches is looked up
// there as its own prefix is found valid or not. Which candidate a hit belongs to is not
// kept: every candidate whose record may reach the hit is taken again by the plain
// search, and so is every candidate when the pass meets what the plain search answers
// with care: a read that fails, a hole, a record that ends exactly at the end.
//
// The notes land anywhere in 1.3 MiB of ring, more than the nearer caches hold: a note far
// ahead asks for its word at once and is written a few dozen notes later, when the word
// has come, and all are written before the pass can reach them.
ResyncSearch::Streamed ResyncSearch::stream(int64_t from) {
  const int64_t end = window_.End();
  const int64_t lastPrefix = end - prefixSize;
  // A word past the ring takes the notes of the delay's empty places.
  const size_t words = layoutFor(end).ringWords + 1;
  if (pendingWords_ < words) {
    pending_.reset();
    pending_ = std::make_unique<uint64_t[]>(words);
    pendingWords_ = words;
  }
  uint64_t* const pending = pending_.get();
  const auto nowhere = static_cast<uint32_t>((words - 1) * 64);
  std::array<uint32_t, delayedNotes> delayed;
  delayed.fill(nowhere);
  size_t place = 0;
  const auto note = [pending](uint64_t index) { pending[index / 64] |= uint64_t{1} << (index % 64); };
  const auto writeDelayed = [&] {
    for (uint32_t& index : delayed) note(std::exchange(index, nowhere));
  };
  // Words of the ring stay whole: the first holds offsets before `from`, which are left out
  // and need not be read.
  int64_t at = from / 64 * 64;
  int64_t farthest = at;
  const auto stop = [&](int64_t stoppedAt) {
    writeDelayed();
    // The ring is left as it was found, empty.
    for (int64_t word = stoppedAt; word <= farthest; word += 64) {
      pending[(static_cast<uint64_t>(word) & ringMask) / 64] = 0;
    }
    pending[words - 1] = 0;
    return Streamed{false, std::max(from, stoppedAt - int64_t{maxMessageSize} - prefixSize), stoppedAt};
  };
  while (at <= lastPrefix) {
    if (window_.BufferedEnd() < std::min(end, at + 64 + prefixSize - 1)) {
      const int64_t need = std::max(at, from);
      if (!window_.Ensure(need, window_.Capacity()).Ok()) return stop(at);
      const auto buffered = static_cast<size_t>(window_.BufferedEnd() - need);
      if (ZeroBytesAtFront({window_.At(need), buffered}) == buffered) {
        const Result<int64_t> data = window_.DataFrom(window_.BufferedEnd());
        if (!data.Ok() || data.Value() > window_.BufferedEnd()) return stop(at);
      }
    }
    const int64_t buffered = window_.BufferedEnd();
    const int64_t start = window_.Start();
    const uint8_t* const data = window_.At(start);
    for (; at <= lastPrefix && (at + 64 + prefixSize - 1 <= buffered || buffered == end); at += 64) {
      // Notes delayed at least this far ahead are all written before the pass gets there.
      if ((at & (delayedReach / 2 - 1)) == 0) writeDelayed();
      const int64_t word = std::max(at, from);
      const uint64_t valid = ValidPrefixBits({window_.At(word), static_cast<size_t>(buffered - word)}) << (word - at);
      uint64_t atEnd = 0;
      for (uint64_t bits = valid; bits != 0; bits &= bits - 1) {
        const int64_t candidate = at + static_cast<int64_t>(__builtin_ctzll(bits));
        const int64_t next = candidate + prefixSize + RecordPayloadSize(data + (candidate - start));
        if (next > lastPrefix) {
          atEnd |= static_cast<uint64_t>(next == end);
          continue;
        }
        farthest = std::max(farthest, next);
        const auto index = static_cast<uint32_t>(static_cast<uint64_t>(next) & ringMask);
        if (next - at < delayedReach) {
          note(index);
          continue;
        }
        __builtin_prefetch(pending + index / 64, 1);
        note(std::exchange(delayed[place], index));
        place = (place + 1) % delayedNotes;
      }
      uint64_t& awaited = pending[(static_cast<uint64_t>(at) & ringMask) / 64];
      const uint64_t hits = awaited & valid;
      awaited = 0;
      if ((hits | atEnd) != 0) return stop(at);
    }
  }
  pending[words - 1] = 0;
  return {true, 0, 0};
}

// The map as it stands, to look offsets up in a loop without going back to the search.
struct ResyncSearch::MapView {
  // The offsets [from, to) it holds.
  int64_t from = 0;
  int64_t to = 0;
  const uint64_t* bits = nullptr;

  bool Holds(int64_t at) const { return at >= from && at < to; }
  static uint64_t Index(int64_t at) { return static_cast<uint64_t>(at) & ringMask; }
  const uint64_t* Word(int64_t at) const { return bits + Index(at) / 64; }
  bool Bit(int64_t at) const { return ((*Word(at) >> (Index(at) % 64)) & 1) != 0; }
};

ResyncSearch::MapView ResyncSearch::mapView() const {
  if (!mapped_) return {};
  const int64_t from = std::max(mapFrom_, mapTo_ - ringBits);
  return {from, mapTo_, bits_};
}

// Every candidate's next lies past the batch, so within the map or past its end: one bit
// of the map each, or a flag when it lies past what the map holds (the end among them),
// and no branch that depends on the bytes. A batch with a bit or a flag set is left for
// the careful look, which also takes the map further.
int64_t ResyncSearch::passQuietBatches(int64_t at, int64_t stop) const {
  const MapView map = mapView();
  const int64_t last = map.to - 1;
  for (; at + batchOffsets <= stop; at += batchOffsets) {
    const uint8_t* const bytes = window_.At(at);
    uint64_t found = 0;
    int64_t farthest = 0;
    for (int64_t word = 0; word < batchOffsets; word += 64) {
      for (uint64_t bits = mapBits(at + word); bits != 0; bits &= bits - 1) {
        const auto offset = static_cast<int64_t>(__builtin_ctzll(bits)) + word;
        const int64_t next = at + offset + prefixSize + RecordPayloadSize(bytes + offset);
        // A map smaller than the ring has no bits past the end to look at.
        const uint64_t index = MapView::Index(std::min(next, last));
        found |= map.bits[index / 64] >> (index % 64);
        farthest = std::max(farthest, next);
      }
    }
    if ((found & 1) != 0 || farthest > last) return at;
  }
  return at;
}

// The first of the valid prefixes at `candidates`, in the window, that is followed by the
// end or by another valid prefix. The map's bits for all of them are fetched at once: they
// lie anywhere in it, and one at a time each would wait for memory.
Result<std::optional<int64_t>> ResyncSearch::firstResyncPoint(std::span<const int64_t> candidates) {
  const int64_t end = window_.End();
  const int64_t first = candidates.front();
  const uint8_t* const bytes = window_.At(first);
  MapView map = mapView();
  std::array<int64_t, maxBatch> nexts;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const int64_t next = candidates[i] + prefixSize + RecordPayloadSize(bytes + (candidates[i] - first));
    nexts[i] = next;
    if (map.Holds(next)) __builtin_prefetch(map.Word(next));
  }
  int64_t buffered = window_.BufferedEnd();
  for (size_t i = 0; i < candidates.size(); ++i) {
    const int64_t at = candidates[i];
    const int64_t next = nexts[i];
    if (next == end) return std::optional(at);
    if (next > end - prefixSize) continue;
    if (next + prefixSize <= buffered) {
      if (ValidRecordPrefix(window_.At(next))) return std::optional(at);
      continue;
    }
    if (map.Holds(next)) {
      if (map.Bit(next)) return std::optional(at);
      continue;
    }
    const Result<bool> valid = validFar(at, next);
    if (!valid.Ok()) return valid.Err();
    if (valid.Value()) return std::optional(at);
    // Both may have moved on.
    buffered = window_.BufferedEnd();
    map = mapView();
  }
  return std::optional<int64_t>();
}

// Whether a valid prefix begins at `next`, past the window's bytes, where the record at
// `at` ends. While the window has room for it the bytes are read ahead, as they would be
// anyway; the window never slides for it, which would move its bytes for every candidate.
// Past its room, or past bytes that cannot be read, the map tells.
Result<bool> ResyncSearch::validFar(int64_t at, int64_t next) {
  const int64_t room = next + prefixSize - window_.Start();
  if (room <= static_cast<int64_t>(window_.Capacity()) &&
      window_.Ensure(window_.Start(), static_cast<size_t>(room)).Ok()) {
    return ValidRecordPrefix(window_.At(next));
  }
  return validAhead(next, at + prefixSize);
}

Result<bool> ResyncSearch::validAhead(int64_t at, int64_t keepFrom) {
  allocate();
  // A map behind the search, or one that no longer reaches back to it, starts over.
  if (!mapped_ || at < mapFrom_ || mapTo_ < keepFrom || mapTo_ - ringBits > keepFrom) {
    mapped_ = true;
    mapFrom_ = mapTo_ = keepFrom;
    noneFrom_ = noneTo_ = 0;
  }
  while (mapTo_ <= at) {
    if (Error err = mapMore(); !err.Ok()) return err;
  }
  return bit(at);
}

// Maps the next offsets, a read's worth, or as far as the end or unreadable bytes.
Error ResyncSearch::mapMore() {
  const int64_t end = window_.End();
  const int64_t from = mapTo_;
  if (from >= noneFrom_ && from < noneTo_) {
    const int64_t stop = std::min(noneTo_, from + chunkOffsets);
    for (int64_t at = from; at < stop; at += 64) put(at, 0, std::min<int64_t>(64, stop - at));
    mapTo_ = stop;
    return Error();
  }
  const auto want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunkBytes), end - from));
  Unreadable unreadable;
  const ReadOutcome r = window_.ReadAside(from, {chunk_, want}, &unreadable);
  if (!r.err.Ok() && unreadable.bytes == 0) {
    mapFailedAt_ = from + static_cast<int64_t>(r.n);
    return r.err;
  }
  // The offsets whose six bytes were read, and after them those whose bytes run past the end
  // or into unreadable bytes, which hold no valid prefix.
  int64_t read = 0;
  int64_t stop = 0;
  if (unreadable.bytes > 0) {
    read = stop = std::max(from, unreadable.offset - (prefixSize - 1));
    noneFrom_ = read;
    noneTo_ = unreadable.End();
  } else if (from + static_cast<int64_t>(want) == end) {
    read = std::max(from, end - (prefixSize - 1));
    stop = end;
  } else {
    // Ending on a word of the ring, the reads after the first fill it a word at a time.
    read = stop = (from + chunkOffsets) / 64 * 64;
    if (ZeroBytesAtFront({chunk_, want}) == want) {
      const int64_t after = from + static_cast<int64_t>(want);
      const Result<int64_t> data = window_.DataFrom(after);
      if (!data.Ok()) {
        mapFailedAt_ = after;
        return data.Err();
      }
      noneFrom_ = stop;
      noneTo_ = data.Value();
    }
  }
  const std::span<const uint8_t> bytes(chunk_, r.n);
  for (int64_t at = from; at < read; at += 64) {
    put(at, ValidPrefixBits(bytes.subspan(static_cast<size_t>(at - from))), std::min<int64_t>(64, read - at));
  }
  for (int64_t at = read; at < stop; at += 64) put(at, 0, std::min<int64_t>(64, stop - at));
  mapTo_ = stop;
  return Error();
}

// Whether records chain from an offset to the end depends on where the chain from its
// record's end goes, so the offsets are taken from the end back, a read at a time, each
// with a bit for whether a chain from it reaches the end.
TailFraming ResyncSearch::FramedUpToEnd(int64_t from) {
  const int64_t end = window_.End();
  TailFraming framing;
  if (end - from < prefixSize) return framing;
  const int64_t length = end - from;
  assert(length < ringBits);
  allocate();
  // The map's bits serve here as the chains'.
  mapped_ = false;
  uint64_t* const chains = bits_;
  const auto set = [chains](int64_t i) { chains[i / 64] |= uint64_t{1} << (i % 64); };
  const auto reaches = [chains](int64_t i) { return ((chains[i / 64] >> (i % 64)) & 1) != 0; };
  std::fill(chains, chains + length / 64 + 1, 0);
  set(length);
  for (int64_t stop = end - (prefixSize - 1); stop > from;) {
    const int64_t start = std::max(from, stop - chunkOffsets);
    const auto want = static_cast<size_t>(stop + prefixSize - 1 - start);
    Unreadable unreadable;
    const ReadOutcome r = window_.ReadAside(start, {chunk_, want}, &unreadable);
    if (!r.err.Ok()) {
      framing.err = r.err;
      return framing;
    }
    for (int64_t at = stop - 1; at >= start; --at) {
      const uint8_t* const prefix = chunk_ + (at - start);
      if (*prefix != recordMarker || !ValidRecordPrefix(prefix)) continue;
      const int64_t next = at + prefixSize + RecordPayloadSize(prefix);
      if (next > end || !reaches(next - from)) continue;
      set(at - from);
      framing.offset = at;
    }
    stop = start;
  }
  if (!framing.offset) return framing;
  // The chain from the first, counted a read at a time.
  int64_t readFrom = 0;
  int64_t readTo = 0;
  for (int64_t at = *framing.offset; at < end; ++framing.records) {
    if (at + prefixSize > readTo) {
      Unreadable unreadable;
      const auto want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunkBytes), end - at));
      const ReadOutcome r = window_.ReadAside(at, {chunk_, want}, &unreadable);
      if (!r.err.Ok()) {
        framing.err = r.err;
        return framing;
      }
      readFrom = at;
      readTo = at + static_cast<int64_t>(r.n);
    }
    at += prefixSize + RecordPayloadSize(chunk_ + (at - readFrom));
  }
  return framing;
}

}  // namespace kvd
