/*
 * Feeds payloads to a StatsCollector through Add and checks what Stats then reports. One part
 * covers the kind each payload is counted under; the others cover the exact size figures, the
 * power-of-two histogram and the percentiles. Only the percentiles are estimates, so they are held
 * to a tolerance around a reference worked out from the sorted sizes. Sizes supplies the payloads
 * where only the length matters, as views into one shared buffer.
 */
#include "kvd/check/stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kvd/format/record_io.h"
#include "kvd/testing/bytes.h"

namespace kvd::check {
namespace {

using testing::AsBytes;

// Which of the counters one payload lands in.
std::string kindOf(std::string_view payload) {
  StatsCollector collector;
  collector.Add(AsBytes(payload));
  const KindCounts k = collector.Stats().kinds;
  // The sum shows that the payload was counted exactly once, so the order of the tests below does
  // not matter and the last return can only mean empty.
  EXPECT_EQ(k.json + k.brokenJSON + k.text + k.binary + k.empty, 1) << "payload: " << payload;
  if (k.json == 1) return "json";
  if (k.brokenJSON == 1) return "broken_json";
  if (k.text == 1) return "text";
  if (k.binary == 1) return "binary";
  return "empty";
}

TEST(StatsCollectorTest, Kinds) {
  // An opening brace or bracket decides first, which is why invalid UTF-8 inside a JSON string
  // still counts as json. Blanks or a byte order mark may precede it, but not a mark and then a
  // blank. Anything else is text if it is valid UTF-8: F4 8F BF BF is U+10FFFF and passes, F4 90
  // 80 80 would be U+110000 and is binary. The long ASCII runs would catch a scan that skips a bad
  // byte while taking several bytes at a time.
  const struct {
    const char* label;
    std::string payload;
    const char* kind;
  } cases[] = {
      {"nothing", "", "empty"},
      {"object", R"({"a":1})", "json"},
      {"array after blanks", " \r\n\t[1,2]", "json"},
      {"object after a byte order mark", "\xEF\xBB\xBF{}", "json"},
      {"invalid UTF-8 in a string still reads", "{\"a\":\"\xFF\"}", "json"},
      {"cut short", R"({"a":)", "broken_json"},
      {"bytes after the document", R"({"a":1} x)", "broken_json"},
      {"bracket after a byte order mark and a blank", "\xEF\xBB\xBF [", "broken_json"},
      {"a JSON string is no document", R"("quoted")", "text"},
      {"a JSON number is no document", "42", "text"},
      {"brace not first", "x{}", "text"},
      {"markers in text", "hello ~ world ~", "text"},
      {"two-, three- and four-byte characters", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", "text"},
      {"control bytes are valid UTF-8", std::string("\0\x01\x1F", 3), "text"},
      {"longest code point", "\xF4\x8F\xBF\xBF", "text"},
      {"overlong slash", "\xC0\xAF", "binary"},
      {"overlong three bytes", "\xE0\x80\xAF", "binary"},
      {"surrogate", "\xED\xA0\x80", "binary"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "binary"},
      {"stray continuation byte", "abc\x80", "binary"},
      {"sequence cut short by the end", "abc\xE2\x82", "binary"},
      {"bad byte after a long ASCII run", "0123456789abcdefghij\xFFxyz", "binary"},
      {"bad byte at the end of a long ASCII run", "0123456789abcdef\xFE", "binary"},
  };
  for (const auto& c : cases) EXPECT_EQ(kindOf(c.payload), c.kind) << c.label;
}

// A payload of each size, all taken from one buffer of the largest.
class Sizes {
 public:
  Sizes() : bytes_(maxMessageSize, 'x') {}
  // The size is not checked and must not exceed maxMessageSize. The span is valid only as long as
  // this object lives.
  std::span<const uint8_t> Of(uint64_t size) const { return {bytes_.data(), size}; }

 private:
  std::vector<uint8_t> bytes_;
};

TEST(StatsCollectorTest, NoPayloads) {
  const PayloadStats stats = StatsCollector().Stats();
  EXPECT_EQ(stats.count, 0);
  EXPECT_EQ(stats.min, 0u);
  EXPECT_EQ(stats.max, 0u);
  // The mean must come out as 0, not as the result of dividing zero by zero.
  EXPECT_EQ(stats.mean, 0);
  EXPECT_EQ(stats.p50, 0u);
  EXPECT_EQ(stats.p99, 0u);
  EXPECT_TRUE(stats.histogram.empty());
}

TEST(StatsCollectorTest, HistogramBucketBoundaries) {
  const Sizes sizes;
  // A bucket is named by its upper end, the smallest power of two not below the size: 4 stays in
  // 4, 5 goes to 8. Size 0 has a bucket of its own.
  const struct {
    uint64_t size;
    uint64_t bucket;
  } cases[] = {
      {0, 0},
      {1, 1},
      {2, 2},
      {3, 4},
      {4, 4},
      {5, 8},
      {8, 8},
      {9, 16},
      {1024, 1024},
      {1025, 2048},
      {1u << 20, 1u << 20},
      {(1u << 20) + 1, 1u << 21},
      {maxMessageSize, 1u << 24},
  };
  for (const auto& c : cases) {
    StatsCollector collector;
    collector.Add(sizes.Of(c.size));
    const PayloadStats stats = collector.Stats();
    const std::vector<std::pair<uint64_t, int64_t>> want = {{c.bucket, 1}};
    EXPECT_EQ(stats.histogram, want) << "size " << c.size;
    EXPECT_EQ(stats.min, c.size);
    EXPECT_EQ(stats.max, c.size);
    // One payload: every percentile is that payload.
    EXPECT_EQ(stats.p50, c.size);
    EXPECT_EQ(stats.p99, c.size);
  }
}

TEST(StatsCollectorTest, HistogramRunsFromLowestToHighestBucket) {
  const Sizes sizes;
  StatsCollector collector;
  for (uint64_t size : {3u, 10u, 4u, 3u}) collector.Add(sizes.Of(size));
  // Sizes 3, 4 and 3 share bucket 4, and 10 goes to 16. Bucket 8 between them is listed with a
  // zero.
  const std::vector<std::pair<uint64_t, int64_t>> want = {{4, 3}, {8, 0}, {16, 1}};
  EXPECT_EQ(collector.Stats().histogram, want);

  // Adding after Stats was called shows that reading the figures neither resets nor closes the
  // collector. The new lowest bucket also brings in the empty ones at 1 and 2.
  collector.Add(sizes.Of(0));
  const std::vector<std::pair<uint64_t, int64_t>> withEmpty = {{0, 1}, {1, 0}, {2, 0}, {4, 3}, {8, 0}, {16, 1}};
  EXPECT_EQ(collector.Stats().histogram, withEmpty);
}

TEST(StatsCollectorTest, ExactSizeStats) {
  const Sizes sizes;
  StatsCollector collector;
  for (uint64_t size = 1; size <= 1000; ++size) collector.Add(sizes.Of(size));
  collector.Add(sizes.Of(maxMessageSize));
  const PayloadStats stats = collector.Stats();
  EXPECT_EQ(stats.count, 1001);
  EXPECT_EQ(stats.min, 1u);
  EXPECT_EQ(stats.max, maxMessageSize);
  // The sizes 1 to 1000 add up to 1000 * 1001 / 2 = 500500.
  EXPECT_DOUBLE_EQ(stats.mean, (500500.0 + maxMessageSize) / 1001);
  EXPECT_EQ(stats.kinds.text, 1001);
}

// The size at nearest rank: the smallest one with at least `percent` of the sizes at or
// below it.
uint64_t nearestRank(std::vector<uint64_t> sorted, int percent) {
  std::sort(sorted.begin(), sorted.end());
  // Adding 99 before the division rounds up. For 1000 sizes at 99 percent this is 99099 / 100 =
  // 990, and for 3 sizes at 50 percent it is 249 / 100 = 2.
  const size_t rank = (sorted.size() * static_cast<size_t>(percent) + 99) / 100;
  // Ranks count from 1, so percent 0 is raised to the first. The list must not be empty.
  return sorted[std::max<size_t>(rank, 1) - 1];
}

TEST(StatsCollectorTest, PercentilesWithinOneSixteenthAndNeverAboveMax) {
  const Sizes sizes;
  // A fixed linear congruential sequence keeps the draws the same on every run.
  uint64_t state = 12345;
  const auto next = [&state](uint64_t bound) {
    // Unsigned arithmetic wraps, which is the modulus of the sequence. The shift drops the low
    // bits, which repeat soonest. The bound must not be 0.
    state = state * 6364136223846793005u + 1442695040888963407u;
    return (state >> 33) % bound;
  };
  // The cases that draw numbers share one state, so adding a draw before them changes the sizes
  // they get.
  const struct {
    const char* label;
    std::vector<uint64_t> sizes;
  } cases[] = {
      {"1 to 1000",
       [] {
         std::vector<uint64_t> v;
         for (uint64_t s = 1; s <= 1000; ++s) v.push_back(s);
         return v;
       }()},
      {"small uniform",
       [&] {
         std::vector<uint64_t> v;
         for (int i = 0; i < 3000; ++i) v.push_back(next(300));
         return v;
       }()},
      {"spread over every power of two",
       [&] {
         std::vector<uint64_t> v;
         // The inner draw picks a power from 0 to 23 and the outer a size below it, so small sizes
         // come up as often as large ones. A plain draw over the whole range would give few small
         // ones.
         for (int i = 0; i < 3000; ++i) v.push_back(next(uint64_t{1} << next(24)));
         return v;
       }()},
      {"one size", std::vector<uint64_t>(50, 1000)},
      {"the largest size above the 99th percentile",
       [] {
         // With 100 sizes the 99th percentile is rank 99, the second largest, so an estimate
         // rounded upwards could pass the maximum.
         std::vector<uint64_t> v(98, 10);
         v.push_back(maxMessageSize);
         v.push_back(maxMessageSize - 1);
         return v;
       }()},
      {"a class clipped at the largest size", {1000, 1001, 1002}},
  };
  for (const auto& c : cases) {
    StatsCollector collector;
    for (uint64_t size : c.sizes) collector.Add(sizes.Of(size));
    const PayloadStats stats = collector.Stats();
    for (const auto& [percent, got] : {std::pair{50, stats.p50}, std::pair{99, stats.p99}}) {
      const uint64_t exact = nearestRank(c.sizes, percent);
      EXPECT_GE(got, exact) << c.label << " p" << percent;
      // The division drops the remainder, so sizes below 16 have no tolerance and must be exact,
      // while 1000 may be reported as up to 1062.
      EXPECT_LE(got, exact + exact / 16) << c.label << " p" << percent;
      // For 1000, 1001 and 1002 the tolerance alone would allow a median of 1063, so this is the
      // tighter limit there.
      EXPECT_LE(got, stats.max) << c.label << " p" << percent;
      EXPECT_GE(got, stats.min) << c.label << " p" << percent;
    }
  }
}

}  // namespace
}  // namespace kvd::check
