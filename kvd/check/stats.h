// Payload statistics for the check report: sizes and kinds of the intact records'
// payloads, gathered in constant memory however many records there are.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kvd::check {

// How payloads sort into kinds, each payload into exactly one.
struct KindCounts {
  // An object or array that reads as JSON, by the reader that re-indents payloads.
  int64_t json = 0;
  // Starts like an object or array but does not read as JSON.
  int64_t brokenJSON = 0;
  // Valid UTF-8 that is neither of the above.
  int64_t text = 0;
  int64_t binary = 0;
  int64_t empty = 0;
};

struct PayloadStats {
  int64_t count = 0;
  // Sizes in bytes; all 0 when there are no payloads.
  uint64_t min = 0;
  uint64_t max = 0;
  double mean = 0;
  // Approximate: the upper end of the narrow size class the percentile falls in, never
  // beyond `max`.
  uint64_t p50 = 0;
  uint64_t p99 = 0;
  // Power-of-two size buckets as [upper bound, count]: bucket 0 holds size 0, and the
  // bucket with upper bound 2^k the sizes above 2^(k-1) up to 2^k. From the lowest
  // non-empty bucket to the highest, the empty ones between included.
  std::vector<std::pair<uint64_t, int64_t>> histogram;
  KindCounts kinds;
};

class StatsCollector {
 public:
  void Add(std::span<const uint8_t> payload);
  PayloadStats Stats() const;

 private:
  // Sizes below this have a class each; above, every power of two is cut into this many
  // classes, so a class is at most 1/16 of its lower end wide.
  static constexpr int classesPerPowerOfTwo = 16;
  // Room for every size a span can have, below 2^63: the exact classes, then the powers
  // of two from 2^4 to 2^62.
  static constexpr int sizeClassCount = classesPerPowerOfTwo * 60;
  // Bucket 0 for size 0, then one per power of two from 2^0 to 2^63.
  static constexpr int bucketCount = 65;

  static int sizeClass(uint64_t size);
  static uint64_t sizeClassUpperEnd(int sizeClass);
  // The size at nearest rank `rank` (from 1), by the classes.
  uint64_t percentileAt(int64_t rank) const;

  int64_t count_ = 0;
  uint64_t min_ = 0;
  uint64_t max_ = 0;
  // The sum of the sizes is sumHigh_ * 2^64 + sumLow_: 10^12 payloads of the largest size
  // already come close to 2^64.
  uint64_t sumLow_ = 0;
  uint64_t sumHigh_ = 0;
  std::array<int64_t, bucketCount> buckets_{};
  std::array<int64_t, sizeClassCount> sizeClasses_{};
  KindCounts kinds_;
};

}  // namespace kvd::check
