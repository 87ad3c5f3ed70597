#include "kvd/format/resync.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kvd/base/str_cat.h"
#include "kvd/format/framing.h"
#include "kvd/testing/mem_file_system.h"
#include "kvd/testing/queue_file.h"

namespace kvd {
namespace {

using kvd::testing::MemFileOptions;
using kvd::testing::MemFileSystem;
using kvd::testing::Record;

const std::function<Error()> noHook;
const std::function<void(int64_t, int64_t)> noProgress;

std::string prefix(uint32_t size) {
  std::string p(FqueuePrefixSize, '\0');
  EncodeRecordPrefix(reinterpret_cast<uint8_t*>(p.data()), size);
  return p;
}

bool validAt(const std::string& bytes, int64_t at) {
  return at + FqueuePrefixSize <= static_cast<int64_t>(bytes.size()) &&
         ValidRecordPrefix(reinterpret_cast<const uint8_t*>(bytes.data()) + at);
}

TEST(ValidPrefixBitsTest, AgreesWithTheFramingRule) {
  // Bytes around every edge of the rule: markers, zeros, and the size's second byte on
  // either side of the limit's 0xa0.
  const uint8_t alphabet[] = {'~', '~', 0, 0, 0x9f, 0xa0, 0xa1, 0x01, 'x'};
  std::mt19937 rng(7);
  std::vector<uint8_t> bytes(80);
  for (int round = 0; round < 20000; ++round) {
    for (uint8_t& b : bytes) b = alphabet[rng() % std::size(alphabet)];
    for (size_t n = 0; n <= bytes.size(); n += 1 + static_cast<size_t>(round % 7)) {
      uint64_t want = 0;
      for (size_t i = 0; i + FqueuePrefixSize <= n && i < 64; ++i) {
        if (ValidRecordPrefix(bytes.data() + i)) want |= uint64_t{1} << i;
      }
      ASSERT_EQ(ValidPrefixBits({bytes.data(), n}), want) << "round " << round << ", " << n << " bytes";
    }
  }
}

// A search's outcome, the plain way: every offset from `from` in turn, every prefix read
// where it lies. Bytes in [unreadableFrom, unreadableTo) cannot be read: a prefix that
// touches them is not valid, and the search stops where it would have to read them.
std::string plainFind(const std::string& bytes, int64_t from, int64_t unreadableFrom, int64_t unreadableTo) {
  const auto end = static_cast<int64_t>(bytes.size());
  const auto readable = [&](int64_t at) { return at + FqueuePrefixSize <= unreadableFrom || at >= unreadableTo; };
  for (int64_t at = from; at <= end - FqueuePrefixSize; ++at) {
    if (at < unreadableTo && at + FqueuePrefixSize > unreadableFrom) {
      return StrCat("read error at ", std::max(from, unreadableFrom));
    }
    if (!validAt(bytes, at)) continue;
    const int64_t next = at + FqueuePrefixSize + RecordPayloadSize(reinterpret_cast<const uint8_t*>(bytes.data()) + at);
    if (next == end || (next <= end - FqueuePrefixSize && readable(next) && validAt(bytes, next))) {
      return StrCat("at ", at);
    }
  }
  if (unreadableFrom < end && unreadableTo > from) return StrCat("read error at ", std::max(from, unreadableFrom));
  return "none";
}

std::string describe(const ResyncPoint& r) {
  if (r.at) return StrCat("at ", *r.at);
  if (!r.err.Ok()) return StrCat("read error at ", r.errorAt);
  return "none";
}

// Bytes that keep a search busy: plausible prefixes every few bytes whose records end far
// away, mostly on bytes that are no prefix, sometimes on one, among garbage and runs of
// intact records.
std::string hostileBytes(std::mt19937& rng, size_t size, uint32_t reach) {
  std::string bytes;
  while (bytes.size() < size) {
    switch (rng() % 8) {
      case 0:
        bytes += Record(std::string(rng() % 40, 'r'));
        break;
      case 1:
        bytes += static_cast<char>(rng() % 256);
        break;
      default: {
        uint32_t payload = static_cast<uint32_t>(rng() % reach);
        // Most records end on the second byte of a prefix, which is never valid.
        if (rng() % 16 != 0) payload -= payload % 6 - 1;
        bytes += prefix(payload);
      }
    }
  }
  bytes.resize(size);
  return bytes;
}

// Searches one after another, each from past where the last one stopped, over windows of
// every kind of size, candidate by candidate and streaming from the start or after a while,
// against the plain rule; and however hostile the bytes, each is read only a few times.
TEST(ResyncSearchTest, FindsWhatThePlainRuleFinds) {
  // Window capacities, and how far each search goes before it streams.
  const std::pair<size_t, int64_t> searches[] = {{64, INT64_MAX}, {100, INT64_MAX}, {100, 0},     {4096, INT64_MAX},
                                                 {4096, 0},       {4096, 700},      {1 << 20, 0}, {1 << 20, INT64_MAX}};
  std::mt19937 rng(2024);
  for (int round = 0; round < 60; ++round) {
    const size_t size = 2000 + rng() % 30000;
    const std::string bytes = hostileBytes(rng, size, round % 2 == 0 ? 3000 : static_cast<uint32_t>(size));
    // Some files have a block that cannot be read; its extent is what the reads find of it:
    // from where they stop short of it to the block boundary past it.
    MemFileOptions options{.blockSize = 64};
    int64_t unreadableFrom = INT64_MAX;
    int64_t unreadableTo = INT64_MAX;
    if (round % 3 == 0) {
      unreadableFrom = static_cast<int64_t>(rng() % size);
      const auto length = static_cast<int64_t>(1 + rng() % 100);
      options.unreadable = {{unreadableFrom, length}};
      unreadableTo = std::min<int64_t>(static_cast<int64_t>(size), (unreadableFrom + length + 63) / 64 * 64);
    }
    for (const auto& [capacity, streamAfter] : searches) {
      SCOPED_TRACE(
          StrCat("round ", round, ", ", size, " bytes, window of ", capacity, ", streaming after ", streamAfter));
      MemFileSystem fs;
      fs.AddFile("/f", bytes, options);
      std::unique_ptr<File> file = fs.Open("/f").Value();
      ReadWindow window(*file, 0, static_cast<int64_t>(size), capacity, noHook, noProgress);
      ResyncSearch search(window, streamAfter);
      for (int64_t from = 0; from < static_cast<int64_t>(size);) {
        const ResyncPoint found = search.Find(from);
        ASSERT_EQ(describe(found), plainFind(bytes, from, unreadableFrom, unreadableTo)) << "from " << from;
        if (found.at) {
          from = *found.at + 1 + static_cast<int64_t>(rng() % 50);
        } else if (!found.err.Ok()) {
          ASSERT_GE(found.unreadable.offset, unreadableFrom);
          ASSERT_LE(found.unreadable.offset, std::max(from, unreadableFrom));
          ASSERT_EQ(found.unreadable.End(), unreadableTo);
          from = found.unreadable.End();
        } else {
          break;
        }
      }
      EXPECT_LE(fs.BytesRead(), 3 * static_cast<int64_t>(size) + 2 * 65536);
    }
  }
}

// Stretches of megabytes where a prefix every six bytes ends its record up to the largest
// size ahead, on a byte that is no prefix, between a few intact records: more than the
// search's ring of offsets holds, so that it wraps, and notes of records that end far ahead.
TEST(ResyncSearchTest, FindsWhatThePlainRuleFindsOverLongStretches) {
  std::mt19937 rng(77);
  std::string bytes = "X";
  while (bytes.size() < (size_t{18} << 20)) {
    const size_t stretch = bytes.size() + (size_t{1} << 20) + rng() % (size_t{2} << 20);
    while (bytes.size() < stretch) {
      uint32_t payload = static_cast<uint32_t>(rng() % maxMessageSize);
      payload -= payload % 6 - 1;
      bytes += prefix(payload);
    }
    for (int i = 0; i < 3; ++i) bytes += Record(std::string(rng() % 100, 'r'));
  }
  for (const int64_t streamAfter : {int64_t{0}, int64_t{300} << 10, INT64_MAX}) {
    SCOPED_TRACE(StrCat("streaming after ", streamAfter));
    MemFileSystem fs;
    fs.AddFile("/f", bytes);
    std::unique_ptr<File> file = fs.Open("/f").Value();
    ReadWindow window(*file, 0, static_cast<int64_t>(bytes.size()), size_t{128} << 10, noHook, noProgress);
    ResyncSearch search(window, streamAfter);
    for (int64_t from = 0; from < static_cast<int64_t>(bytes.size());) {
      const ResyncPoint found = search.Find(from);
      ASSERT_EQ(describe(found), plainFind(bytes, from, INT64_MAX, INT64_MAX)) << "from " << from;
      if (!found.at) break;
      from = *found.at + 1;
    }
    // A stream's bytes, those of the candidates it gives back, taken again, and the map's.
    EXPECT_LE(fs.BytesRead(), 4 * static_cast<int64_t>(bytes.size()));
  }
}

// The records framed from the first offset whose chain of records ends exactly at the end,
// the plain way.
std::string plainFraming(const std::string& bytes, int64_t from) {
  const auto end = static_cast<int64_t>(bytes.size());
  for (int64_t first = from; first < end; ++first) {
    int64_t records = 0;
    int64_t at = first;
    while (validAt(bytes, at)) {
      const int64_t next =
          at + FqueuePrefixSize + RecordPayloadSize(reinterpret_cast<const uint8_t*>(bytes.data()) + at);
      if (next > end) break;
      at = next;
      ++records;
    }
    if (at == end && records > 0) return StrCat(records, " from ", first);
  }
  return "none";
}

TEST(ResyncSearchTest, FramedUpToEnd) {
  std::mt19937 rng(99);
  for (int round = 0; round < 300; ++round) {
    // Records and prefixes after some garbage, often with intact records at the end.
    std::string bytes = hostileBytes(rng, 200 + rng() % 3000, 500);
    if (round % 2 == 0) {
      for (int i = 0; i < 3; ++i) bytes += Record(std::string(rng() % 300, 'p'));
    }
    const auto from = static_cast<int64_t>(rng() % bytes.size());
    for (const size_t capacity : {size_t{64}, size_t{1} << 20}) {
      SCOPED_TRACE(StrCat("round ", round, ", from ", from, ", window of ", capacity));
      MemFileSystem fs;
      fs.AddFile("/f", bytes);
      std::unique_ptr<File> file = fs.Open("/f").Value();
      ReadWindow window(*file, 0, static_cast<int64_t>(bytes.size()), capacity, noHook, noProgress);
      ASSERT_TRUE(window.Ensure(from, 1).Ok());
      ResyncSearch search(window);
      const TailFraming framing = search.FramedUpToEnd(from);
      ASSERT_TRUE(framing.err.Ok()) << framing.err.Message();
      EXPECT_EQ(framing.offset ? StrCat(framing.records, " from ", *framing.offset) : "none",
                plainFraming(bytes, from));
    }
  }
}

}  // namespace
}  // namespace kvd
