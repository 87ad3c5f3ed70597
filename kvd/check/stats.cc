/*
 * Gathers payload sizes and kinds as counts, without keeping the payloads, and derives the summary
 * from them. Add files a size on two scales: power-of-two buckets for the histogram and finer
 * classes for the percentiles. Percentiles are thus approximate, while count, minimum and maximum
 * are exact.
 */
#include "kvd/check/stats.h"

#include <algorithm>
#include <bit>
#include <string_view>

#include "kvd/json/payload_kind.h"

namespace kvd::check {
namespace {

void countKind(std::string_view payload, KindCounts* kinds) {
  switch (json::KindOf(payload)) {
    case json::PayloadKind::JSON:
      ++kinds->json;
      break;
    case json::PayloadKind::BrokenJSON:
      ++kinds->brokenJSON;
      break;
    case json::PayloadKind::Text:
      ++kinds->text;
      break;
    case json::PayloadKind::Binary:
      ++kinds->binary;
      break;
    case json::PayloadKind::Empty:
      ++kinds->empty;
      break;
  }
}

// Bucket 0 holds size 0; bucket k + 1 the sizes above 2^(k-1) up to 2^k.
int bucketOf(uint64_t size) { return size == 0 ? 0 : 1 + static_cast<int>(std::bit_width(size - 1)); }

// Size 8 falls in bucket 4, whose bound is 8; size 9 goes to bucket 5, bounded by 16.
uint64_t bucketUpperBound(int bucket) { return bucket == 0 ? 0 : uint64_t{1} << (bucket - 1); }

}  // namespace

int StatsCollector::sizeClass(uint64_t size) {
  if (size < classesPerPowerOfTwo) return static_cast<int>(size);
  // The four bits below the highest one pick the class within the power of two.
  const int exponent = static_cast<int>(std::bit_width(size)) - 1;
  // Size 100 has exponent 6, so within is (100 >> 2) & 15 = 9 and the class 16 * 3 + 9 = 57.
  const auto within = static_cast<int>((size >> (exponent - 4)) & 15);
  return classesPerPowerOfTwo * (exponent - 3) + within;
}

// Undoes sizeClass, giving the largest size of the class: 57 yields exponent 6 and within 9, hence
// (25 << 2) + 3 = 103.
uint64_t StatsCollector::sizeClassUpperEnd(int sizeClass) {
  if (sizeClass < classesPerPowerOfTwo) return static_cast<uint64_t>(sizeClass);
  const int exponent = sizeClass / classesPerPowerOfTwo + 3;
  const auto within = static_cast<uint64_t>(sizeClass % classesPerPowerOfTwo);
  const uint64_t width = uint64_t{1} << (exponent - 4);
  return ((classesPerPowerOfTwo + within) << (exponent - 4)) + (width - 1);
}

void StatsCollector::Add(std::span<const uint8_t> payload) {
  const uint64_t size = payload.size();
  min_ = count_ == 0 ? size : std::min(min_, size);
  max_ = std::max(max_, size);
  ++count_;
  sumLow_ += size;
  // An unsigned sum smaller than what was just added has wrapped, so one is carried into the high
  // word.
  if (sumLow_ < size) ++sumHigh_;
  ++buckets_[static_cast<size_t>(bucketOf(size))];
  ++sizeClasses_[static_cast<size_t>(sizeClass(size))];
  countKind({reinterpret_cast<const char*>(payload.data()), payload.size()}, &kinds_);
}

uint64_t StatsCollector::percentileAt(int64_t rank) const {
  int64_t seen = 0;
  for (size_t i = 0; i < sizeClasses_.size(); ++i) {
    seen += sizeClasses_[i];
    // The class end can lie beyond any size seen: a lone payload of 100 would read 103 without the
    // clamp.
    if (seen >= rank) return std::clamp(sizeClassUpperEnd(static_cast<int>(i)), min_, max_);
  }
  return max_;
}

PayloadStats StatsCollector::Stats() const {
  PayloadStats stats;
  stats.count = count_;
  stats.kinds = kinds_;
  // Leaves before the division by count_ and the clamp, which need at least one payload.
  if (count_ == 0) return stats;
  stats.min = min_;
  stats.max = max_;
  const long double sum = static_cast<long double>(sumHigh_) * 0x1p64L + static_cast<long double>(sumLow_);
  stats.mean = static_cast<double>(sum / static_cast<long double>(count_));
  // Nearest rank: the smallest rank that has at least p percent of the payloads at or below it.
  stats.p50 = percentileAt(count_ - count_ / 2);
  // Subtracting the rounded-down hundredth rounds the rank up: 250 payloads give 250 - 2 = 248.
  stats.p99 = percentileAt(count_ - count_ / 100);
  const int lowest = bucketOf(min_);
  const int highest = bucketOf(max_);
  // Empty buckets between the two ends are kept: sizes 3 and 20 give bounds 4, 8, 16 and 32.
  for (int b = lowest; b <= highest; ++b) {
    stats.histogram.emplace_back(bucketUpperBound(b), buckets_[static_cast<size_t>(b)]);
  }
  return stats;
}

}  // namespace kvd::check
