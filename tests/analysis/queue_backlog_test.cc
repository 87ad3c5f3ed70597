/*
 * Checks ComputeBacklog, which adds up the unread records of a queue spread over several files,
 * and AbandonedTail, which tells whether leftover bytes at the end of a file will never be
 * completed. The first test builds its files with file() and unreadable(), at 10 bytes a record,
 * so that an expected byte count is ten times the record count. The second changes one ScanResult
 * step by step, so its checks depend on their order.
 */
#include "kvd/analysis/queue_backlog.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kvd {
namespace {

// A file of `records` records of 10 bytes each from offset 20, with a position `at` records
// in when `at` is set (-1 for one that disagrees).
BacklogFile file(int64_t records, std::optional<int64_t> at = std::nullopt, int64_t created = 100) {
  BacklogFile f;
  f.scanned = true;
  f.dataStart = 20;
  f.records = records;
  f.firstRunEnd = 20 + 10 * records;
  f.createdTime = created;
  if (at) {
    PositionAudit audit;
    if (*at < 0) {
      audit.kind = PositionKind::NotOnBoundary;
      audit.error = "offset 25 is not on a record boundary";
    } else {
      // For example, file(4, 2) ends at offset 60 and lags by 2 records, 20 bytes.
      audit.lagRecords = records - *at;
      audit.lagBytes = 10 * (records - *at);
    }
    f.position = audit;
  }
  return f;
}

// Unlike file(), this leaves scanned at its default.
BacklogFile unreadable() { return BacklogFile{}; }

// Files before the current one count as read, and the current one's lag is added to all the
// records of the later ones: 2 + 5 = 7 for the middle file. Without any position everything
// counts. A bad position or an unreadable later file makes the sum unknown, not smaller.
TEST(QueueBacklogTest, TheLastFileWithAPositionDecides) {
  struct Case {
    const char* label;
    std::vector<BacklogFile> files;
    std::optional<size_t> current;
    std::optional<int64_t> records;
    // Index of the first file with unread records; unset when there are none or the sum is
    // unknown.
    std::optional<size_t> oldest;
  };
  const Case cases[] = {
      {"no queue files", {}, std::nullopt, 0, std::nullopt},
      {"not started: every record", {file(3), file(0), file(4)}, std::nullopt, 7, 0},
      {"not started, first file empty", {file(0), file(4)}, std::nullopt, 4, 1},
      {"on the first file", {file(3, 1), file(4), file(5)}, 0, 11, 0},
      {"in a middle file, earlier ones behind whatever they say", {file(3, 0), file(4, 2), file(5)}, 1, 7, 1},
      {"up to date on the last file", {file(3, 3), file(4, 4)}, 1, 0, std::nullopt},
      {"stalled at a boundary: the next file waits", {file(3, 3), file(2508)}, 0, 2508, 1},
      {"stalled at a boundary with empty files after", {file(3, 3), file(0), file(0)}, 0, 0, std::nullopt},
      {"a position that disagrees", {file(3), file(4, -1), file(5)}, 1, std::nullopt, std::nullopt},
      {"a later file that cannot be read", {file(3, 1), unreadable(), file(5)}, 0, std::nullopt, std::nullopt},
      {"an earlier file that cannot be read is behind", {unreadable(), file(4, 1)}, 1, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const QueueBacklog b = ComputeBacklog(c.files);
    EXPECT_EQ(b.current, c.current);
    EXPECT_EQ(b.records, c.records);
    EXPECT_EQ(b.oldest, c.oldest);
    EXPECT_EQ(b.bytes.has_value(), c.records.has_value());
    if (b.records) {
      EXPECT_EQ(*b.bytes, 10 * *b.records);
    } else {
      // An unknown sum has to come with its reason.
      EXPECT_FALSE(b.unknown.empty());
    }
  }
}

TEST(QueueBacklogTest, OnlyATailInAFileWithALaterOneIsAbandoned) {
  ScanResult scan;
  Break torn;
  torn.kind = RunEnd::TornTail;
  torn.offset = 4096;
  torn.record = 3;
  torn.skippedBytes = 17;
  scan.breaks = {torn};
  scan.breakCount = 1;
  EXPECT_EQ(AbandonedTail(scan, false), nullptr);
  // The result points into scan.breaks, so it is valid no longer than the scan.
  ASSERT_EQ(AbandonedTail(scan, true), &scan.breaks[0]);
  EXPECT_EQ(AbandonedTailWords(torn),
            "abandoned tail: the torn record #3 at offset 4096, 17 bytes of it there, was left when the writer moved "
            "on to a later file and will never be whole");
  scan.breaks[0].kind = RunEnd::ZeroTail;
  EXPECT_EQ(AbandonedTailWords(scan.breaks[0]),
            "abandoned tail: 17 bytes of zeros at offset 4096 were left when the writer moved on to a later file and "
            "will never be a record");
  scan.breaks[0].kind = RunEnd::Damaged;
  EXPECT_EQ(AbandonedTail(scan, true), nullptr);
  // A tail after breaks not kept in detail cannot be told.
  scan.breaks[0].kind = RunEnd::TornTail;
  scan.breakCount = 1001;
  EXPECT_EQ(AbandonedTail(scan, true), nullptr);
}

}  // namespace
}  // namespace kvd
