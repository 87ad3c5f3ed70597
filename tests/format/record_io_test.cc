/*
 * Checks ReadFqueueData, which reads one record from a file's current position: a six-byte prefix
 * (7E, a big-endian size, 7E), then the payload. Each test looks at the payload, the bytes
 * reported as consumed and the error, and some at where the file is left. The last test calls it
 * repeatedly on one file, handing the same buffer back each time.
 */
#include "kvd/format/record_io.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "kvd/testing/bytes.h"
#include "kvd/testing/mem_file_system.h"
#include "kvd/testing/queue_file.h"

namespace kvd {
namespace {

using kvd::testing::Hex;
using kvd::testing::Record;

std::string asString(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

struct Case {
  const char* what;
  std::string bytes;
  std::string payload;
  // Stays 0 until the whole prefix is read, so it can lag behind positionAfter: with 3 bytes left,
  // nothing is consumed but the file has moved to 3.
  int64_t consumed;
  const char* error;  // empty for success
  int64_t positionAfter;
};

// Builds a new file system for each run, so one case can be repeated with other read options from
// position 0.
void check(const Case& c, testing::MemFileOptions options) {
  testing::MemFileSystem fs;
  fs.AddFile("/f", c.bytes, options);
  std::unique_ptr<File> f = fs.Open("/f").Value();
  std::vector<uint8_t> prefix(FqueuePrefixSize);
  const RecordRead r = ReadFqueueData(*f, prefix);
  EXPECT_EQ(asString(r.payload), c.payload) << c.what;
  EXPECT_EQ(r.consumed, c.consumed) << c.what;
  EXPECT_EQ(r.err.Message(), c.error) << c.what;
  EXPECT_EQ(f->Seek(0, Whence::Current).Value(), c.positionAfter) << c.what;
}

// A wrong marker at either end reads as an unexpected EOF, with the six prefix bytes consumed and
// the payload untouched. A prefix at the very end gives the same plain EOF as an empty file; only
// consumed, 6 against 0, tells them apart. The size 00 A0 00 01 is 10485761, one above the limit.
TEST(ReadFqueueDataTest, Outcomes) {
  const Case cases[] = {
      {"no byte left", "", "", 0, "EOF", 0},
      {"3 bytes left", Hex("7E 00 00"), "", 0, "unexpected EOF", 3},
      {"empty payload", Hex("7E 00 00 00 00 7E 41"), "", 6, "", 6},
      {"payload", Record("hello") + "~", "hello", 11, "", 11},
      {"binary payload", Record(std::string("a\0\n\xff", 4)), std::string("a\0\n\xff", 4), 10, "", 10},
      {"wrong end marker", Hex("7E 00 00 00 01 7D 41"), "", 6, "unexpected EOF", 6},
      {"wrong start marker", Hex("7D 00 00 00 01 7E 41"), "", 6, "unexpected EOF", 6},
      {"size above the limit", Hex("7E 00 A0 00 01 7E 41"), "", 6,
       "size 10485761 exceeds the limit 10485760: invalid message size", 6},
      {"size FF FF FF FF", Hex("7E FF FF FF FF 7E"), "", 6,
       "size 4294967295 exceeds the limit 10485760: invalid message size", 6},
      {"prefix at the very end", Hex("7E 00 00 00 0A 7E"), "", 6, "EOF", 6},
      {"payload cut short", Hex("7E 00 00 00 0A 7E 31 32 33 34"), "", 10, "unexpected EOF", 10},
      {"largest payload", Record(std::string(maxMessageSize, 'x')), std::string(maxMessageSize, 'x'),
       6 + int64_t{maxMessageSize}, "", 6 + int64_t{maxMessageSize}},
  };
  for (const Case& c : cases) {
    check(c, {});
    // The exact reads must gather bytes handed out one at a time.
    if (c.bytes.size() < 1000) check(c, {.maxRead = 1});
  }
}

// The message carries the actual size, so callers must be able to recognise the error by identity
// instead.
TEST(ReadFqueueDataTest, SizeLimitErrorWrapsItsIdentity) {
  testing::MemFileSystem fs;
  fs.AddFile("/f", Hex("7E 00 A0 00 01 7E"));
  std::unique_ptr<File> f = fs.Open("/f").Value();
  std::vector<uint8_t> prefix(FqueuePrefixSize);
  EXPECT_TRUE(ReadFqueueData(*f, prefix).err.Is(errInvalidMessageSize));
}

// A failure at offset 3 is inside the prefix and consumes 0; one at offset 8 consumes 8, the
// prefix and two payload bytes.
TEST(ReadFqueueDataTest, ReadErrorsPassUnchanged) {
  const struct {
    const char* what;
    int64_t failAt;
    int64_t consumed;
    const char* error;
  } cases[] = {
      {"at the start", 0, 0, "read /f: input/output error"},
      {"inside the prefix", 3, 0, "read /f: input/output error"},
      {"at the payload", 6, 6, "read /f: input/output error"},
      {"inside the payload", 8, 8, "read /f: input/output error"},
  };
  for (const auto& c : cases) {
    testing::MemFileSystem fs;
    fs.AddFile("/f", Record("abcdef"), {.failReadAt = c.failAt, .readErrno = EIO});
    std::unique_ptr<File> f = fs.Open("/f").Value();
    std::vector<uint8_t> prefix(FqueuePrefixSize);
    const RecordRead r = ReadFqueueData(*f, prefix);
    EXPECT_EQ(r.consumed, c.consumed) << c.what;
    EXPECT_EQ(r.err.Message(), c.error) << c.what;
    EXPECT_TRUE(r.err.Is(Error::FromErrno(EIO))) << c.what;
    // Payload bytes read before the failure are not handed out.
    EXPECT_TRUE(r.payload.empty()) << c.what;
  }
}

TEST(ReadFqueueDataTest, SuccessiveRecordsAndBufferReuse) {
  testing::MemFileSystem fs;
  fs.AddFile("/f", Record("12345") + Record("") + Record("ab"));
  std::unique_ptr<File> f = fs.Open("/f").Value();
  std::vector<uint8_t> prefix(FqueuePrefixSize);

  std::vector<uint8_t> buffer;
  // More than the longest payload, 5 bytes, so no record should need new storage.
  buffer.reserve(16);
  const uint8_t* storage = buffer.data();
  std::vector<int64_t> consumed;
  for (;;) {
    RecordRead r = ReadFqueueData(*f, prefix, std::move(buffer));
    consumed.push_back(r.consumed);
    if (!r.err.Ok()) {
      EXPECT_TRUE(r.err.Is(errEOF));
      break;
    }
    EXPECT_EQ(r.payload.data(), storage);  // spare capacity sufficed: no new storage
    buffer = std::move(r.payload);
    // Drops the bytes but keeps the capacity, so the next call gets an empty buffer over the same
    // storage.
    buffer.clear();
  }
  // Six prefix bytes plus payloads of 5, 0 and 2, then 0 for the call that meets the end.
  EXPECT_EQ(consumed, (std::vector<int64_t>{11, 6, 8, 0}));
}

}  // namespace
}  // namespace kvd
