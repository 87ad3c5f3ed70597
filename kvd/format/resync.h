// Where intact records begin again after damage, and which records the bytes of a torn
// tail frame. A record may reach 10 MiB past its prefix, so whether one begins somewhere
// can depend on bytes far past the reader's window; the searches read ahead for them in
// large reads, or, once a search has gone far without a hit, note where each candidate's
// record ends and pass over the bytes once. Either keeps only a bit per offset, so that
// whatever the bytes hold they cost a few reads of each byte and two rings of 2 MiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "kvd/base/error.h"
#include "kvd/format/read_window.h"

namespace kvd {

// How many bytes at the front of `bytes` are zero: a word at a time, for zeros can run for
// gigabytes.
size_t ZeroBytesAtFront(std::span<const uint8_t> bytes);

// Bit i set when a valid record prefix (framing.h) begins at bytes[i], for every i below
// 64 whose six bytes lie in `bytes`.
uint64_t ValidPrefixBits(std::span<const uint8_t> bytes);

struct ResyncPoint {
  std::optional<int64_t> at;
  // A read that failed on the way, where it began, and the bytes it found unreadable.
  Error err;
  int64_t errorAt = 0;
  Unreadable unreadable;
};

// Records framed one after another from an offset exactly up to the end.
struct TailFraming {
  std::optional<int64_t> offset;
  int64_t records = 0;
  // A read that failed.
  Error err;
};

class ResyncSearch {
 public:
  // The window must outlive the search.
  explicit ResyncSearch(ReadWindow& window) : ResyncSearch(window, defaultStreamAfter) {}
  // `streamAfter`: how far a search goes candidate by candidate before it passes over the
  // bytes in one stream; tests make it short.
  ResyncSearch(ReadWindow& window, int64_t streamAfter) : window_(window), streamAfter_(streamAfter) {}
  ResyncSearch(const ResyncSearch&) = delete;
  ResyncSearch& operator=(const ResyncSearch&) = delete;

  // The first offset from `from` on, before the window's known end, where a valid prefix
  // begins whose record fits before the end and is followed by the end or by another valid
  // prefix; none when a read fails before one is found. Bytes that cannot be read hold no
  // valid prefix. What it learns of the bytes ahead serves the searches after it, which
  // must start past the offset this one gave.
  ResyncPoint Find(int64_t from);

  // The first offset from `from` on, before the window's known end, from which valid
  // records follow one another exactly up to the end, and how many there are; the end lies
  // at most maxMessageSize bytes past `from`.
  TailFraming FramedUpToEnd(int64_t from);

  // Room for `size` bytes, at most maxMessageSize, of a payload that a reader gathers
  // whole, valid until the next call to the search. The map lives in the same memory: a
  // small payload and the map are held side by side, a large one takes the room of the
  // map, which is learnt again when needed, so that the two never cost more than a payload
  // of maxMessageSize. The memory is taken once and kept.
  uint8_t* PayloadRoom(size_t size);

 private:
  // The most candidates taken together.
  static constexpr size_t maxBatch = 128;

  // After real damage the first candidates almost always resync; a search that has not
  // found one this far is likely in bytes built to keep it busy.
  static constexpr int64_t defaultStreamAfter = int64_t{256} << 10;

  // How a stream ended: at the end without a resync point, or at `stoppedAt`, where the
  // candidates from `againFrom` on are to be taken again one by one.
  struct Streamed {
    bool throughToEnd = false;
    int64_t againFrom = 0;
    int64_t stoppedAt = 0;
  };
  Streamed stream(int64_t from);

  struct MapView;
  MapView mapView() const;
  // The first batch from `at` whose candidates may hold a resync point, or the first that
  // does not end by `stop`, where the window and the map hold both the batch and its bits.
  int64_t passQuietBatches(int64_t at, int64_t stop) const;
  Result<std::optional<int64_t>> firstResyncPoint(std::span<const int64_t> candidates);
  Result<bool> validFar(int64_t at, int64_t next);
  bool mapHolds(int64_t from, int64_t to) const;
  uint64_t mapBits(int64_t at) const;
  // Whether a valid prefix begins at `at`, from the map of the bytes ahead of the window,
  // which may be dropped up to `keepFrom`.
  Result<bool> validAhead(int64_t at, int64_t keepFrom);
  Error mapMore();
  void allocate();
  void put(int64_t at, uint64_t bits, int64_t count);
  bool bit(int64_t at) const;
  ResyncPoint failed(Error err) const;

  // Where the map's ring, its read and a small payload lie in the memory, in words from its
  // start, and the whole; a large payload lies at the start.
  struct Layout {
    size_t ringWords = 0;
    size_t besideAt = 0;
    size_t words = 0;
  };
  static Layout layoutFor(int64_t end);
  // Memory for the map and for a payload of `payload` bytes.
  void ensureMemory(size_t payload);

  ReadWindow& window_;
  std::unique_ptr<uint64_t[]> memory_;
  Layout layout_;
  // The map: a bit per offset in [mapFrom_, mapTo_), in a ring of offsets modulo its size,
  // and the bytes of its reads; both null while a large payload has its room.
  uint64_t* bits_ = nullptr;
  uint8_t* chunk_ = nullptr;
  bool mapped_ = false;
  int64_t mapFrom_ = 0;
  int64_t mapTo_ = 0;
  // Offsets ahead of the map known to hold no valid prefix, which it takes in without
  // reading: unreadable bytes, a hole.
  int64_t noneFrom_ = 0;
  int64_t noneTo_ = 0;
  // Where a read for the map failed, when it failed otherwise than by unreadable bytes.
  int64_t mapFailedAt_ = 0;
  int64_t streamAfter_;
  // Where the last stream stopped; no stream starts before it.
  int64_t streamedTo_ = 0;
  // A stream's ring of the offsets where the records of its candidates end, a bit each;
  // empty between streams.
  std::unique_ptr<uint64_t[]> pending_;
  size_t pendingWords_ = 0;
};

}  // namespace kvd
