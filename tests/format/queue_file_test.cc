/*
 * Pins down how a queue file is opened, from its path to its first record. OpenFQueue judges the
 * path alone; OpenRead then opens the file, reads a four-byte size and a header of that size,
 * checks its values against a clock passed in, and leaves the file just after the header.
 * OpenQueueFile covers the same ground under a policy that decides what a failure keeps open. The
 * tests run against an in-memory file system whose count of open files exposes a leaked handle,
 * and they compare error texts whole.
 */
#include "kvd/format/queue_file.h"

#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "kvd/base/str_cat.h"
#include "kvd/testing/bytes.h"
#include "kvd/testing/mem_file_system.h"
#include "kvd/testing/queue_file.h"

namespace kvd {
namespace {

using namespace std::string_literals;

using kvd::testing::ExampleHeaderBlock;
using kvd::testing::HeaderBlock;
using kvd::testing::Hex;
using kvd::testing::Record;

// A leading dot is set aside as part of the source; after that the name needs exactly four dots
// and an ending in log. Destination, method and number may each be empty. In .s.d.m.1.log the
// fields are .s, d, m, 1 and log, so Dest is d and not s. The path is cleaned first and only its
// last component is split, so dots in directories do not count.
TEST(OpenFQueueTest, AcceptedNames) {
  const struct {
    const char* what;
    const char* path;
    const char* string;
    const char* name;
    const char* dest;
    const char* method;
  } cases[] = {
      {"a plain name", "/q/s.d.m.1.log", "/q/s.d.m.1.log", "s.d.m.1.log", "d", "m"},
      {"in the root", "/s.d.m.1.log", "/s.d.m.1.log", "s.d.m.1.log", "d", "m"},
      {"a path to clean", "/q//x/../s.d.m.1.log", "/q/s.d.m.1.log", "s.d.m.1.log", "d", "m"},
      {"dots in a directory", "/x.y.z/s.d.m.1.log", "/x.y.z/s.d.m.1.log", "s.d.m.1.log", "d", "m"},
      {"an empty dest", "/q/s..m.1.log", "/q/s..m.1.log", "s..m.1.log", "", "m"},
      {"an empty method", "/q/s.d..1.log", "/q/s.d..1.log", "s.d..1.log", "d", ""},
      {"an empty number", "/q/s.d.m..log", "/q/s.d.m..log", "s.d.m..log", "d", "m"},
      {"a leading dot belongs to src", "/q/.s.d.m.1.log", "/q/.s.d.m.1.log", ".s.d.m.1.log", "d", "m"},
      {"a leading dot, then four dots and nothing between", "/q/.....log", "/q/.....log", ".....log", "", ""},
      {"a name that only ends in log", "/q/s.d.m.1.xlog", "/q/s.d.m.1.xlog", "s.d.m.1.xlog", "d", "m"},
      {"a name that ends in catalog", "/q/s.d.m.1.catalog", "/q/s.d.m.1.catalog", "s.d.m.1.catalog", "d", "m"},
      {"non-ASCII, and .. above the root", "/../q/s.dé.m.1.log", "/q/s.dé.m.1.log", "s.dé.m.1.log", "dé", "m"},
  };
  for (const auto& c : cases) {
    Result<FQueue> q = OpenFQueue(c.path);
    ASSERT_TRUE(q.Ok()) << c.what;
    EXPECT_EQ(q.Value().String(), c.string) << c.what;
    EXPECT_EQ(q.Value().Name(), c.name) << c.what;
    EXPECT_EQ(q.Value().Dest(), c.dest) << c.what;
    EXPECT_EQ(q.Value().Method(), c.method) << c.what;
  }
}

// Dots are counted once the leading one is set aside: ....log leaves three and is refused, while
// .....log leaves four and passes above. Dots in the directory cannot make up for missing ones,
// and a relative path is refused even when its name is good.
TEST(OpenFQueueTest, RefusedNamesAllGiveTheOneError) {
  const struct {
    const char* what;
    const char* path;
  } cases[] = {
      {"three dots, none before log", "/q/s.d.m.1log"},
      {"a leading dot and three more", "/q/....log"},
      {"an ending in capitals", "/q/s.d.m.1.LOG"},
      {"something after log", "/q/s.d.m.1.log.bak"},
      {"three dots, no number", "/q/s.d.m.log"},
      {"five dots", "/q/s.d.m.1.2.log"},
      {"a relative path", "q/s.d.m.1.log"},
      {"an empty path", ""},
      {"the root", "/"},
      {"a name without dots", "/log"},
      {"dots only in the directory", "/q.a.b.c.d/log"},
  };
  for (const auto& c : cases) {
    Result<FQueue> q = OpenFQueue(c.path);
    ASSERT_FALSE(q.Ok()) << c.what;
    EXPECT_TRUE(q.Err().Is(errInvalidFQueue)) << c.what;
    EXPECT_EQ(q.Err().Message(), "src, dst, method should not be empty or contain '.'") << c.what;
  }
}

// Tied to the example header, whose OutdateTime is 1700003600: exactly 3600 later, the last value
// accepted. A smaller clock here would turn the example into an invalid ttl.
constexpr int64_t testNow = 1700000000;

// Zero passes both checks, so a case can push one value over its limit and leave the other at 0.
std::string headerWith(uint32_t maxCount, int64_t outdate) {
  return HeaderBlock({.maxCount = maxCount, .outdateTime = outdate});
}

// The size is judged before any header byte is read, so 33 is refused as a size though no data
// follows it. Finding nothing gives EOF, finding a part gives unexpected EOF. The ttl is checked
// before maxCount, as the case with both invalid shows. The varint 85 80 80 80 10 is 2^32 + 5; it
// opens because only the low 32 bits, 5, are compared with the limit of 1000.
TEST(OpenReadTest, Outcomes) {
  const std::string path = "/q/s.d.m.1.log";
  const struct {
    const char* what;
    std::string bytes;
    const char* error;  // empty: opens
  } cases[] = {
      {"empty file", "", "failed to read header size from file '/q/s.d.m.1.log': EOF"},
      {"3 bytes", Hex("00 00 00"), "failed to read header size from file '/q/s.d.m.1.log': unexpected EOF"},
      {"size 0", Hex("00 00 00 00"), "invalid header size 0"},
      {"size -1", Hex("FF FF FF FF"), "invalid header size -1"},
      {"size 33", Hex("00 00 00 21"), "invalid header size 33"},
      {"size 32, data short", Hex("00 00 00 20 08 00"),
       "failed to read header (2/32) from file '/q/s.d.m.1.log': unexpected EOF"},
      {"size 10, 3 bytes", Hex("00 00 00 0A 08 00 08"),
       "failed to read header (3/10) from file '/q/s.d.m.1.log': unexpected EOF"},
      {"size 10, nothing", Hex("00 00 00 0A"), "failed to read header (0/10) from file '/q/s.d.m.1.log': EOF"},
      {"N=1", Hex("00 00 00 01 08"),
       "failed to unmarshal header from file '/q/s.d.m.1.log': proto:\u00a0cannot parse invalid wire-format data"},
      {"trailing zero", Hex("00 00 00 03 08 01 00"),
       "failed to unmarshal header from file '/q/s.d.m.1.log': proto:\u00a0cannot parse invalid wire-format data"},
      {"example", ExampleHeaderBlock(), ""},
      {"example then records", ExampleHeaderBlock() + "~rest", ""},
      {"smallest", Hex("00 00 00 02 08 00"), ""},
      {"maxCount 1000", headerWith(1000, 0), ""},
      {"maxCount 1001", headerWith(1001, 0), "invalid maxCount"},
      {"maxCount 2^32+5", HeaderBlock(Hex("50 85 80 80 80 10")), ""},
      {"outdate at the limit", headerWith(0, testNow + 3600), ""},
      {"outdate a second late", headerWith(0, testNow + 3601), "invalid ttl"},
      {"both invalid", headerWith(1001, testNow + 3601), "invalid ttl"},
      {"largest outdate", headerWith(0, INT64_MAX), "invalid ttl"},
      {"negative times", HeaderBlock({.createdTime = INT64_MIN, .outdateTime = -5}), ""},
  };
  for (const auto& c : cases) {
    testing::MemFileSystem fs;
    // Short reads force the size and the header to be gathered piece by piece; taking one short
    // read for the end of the file would fail intact files.
    fs.AddFile(path, c.bytes, {.maxRead = 1});
    Result<OpenedFQueue> opened = OpenFQueue(path).Value().OpenRead(fs, testNow);
    if (*c.error == '\0') {
      ASSERT_TRUE(opened.Ok()) << c.what << ": " << opened.Err().Message();
      EXPECT_EQ(fs.OpenFiles(), 1) << c.what;
      // The size is big-endian and at most 32 in a file that opens, so its fourth byte holds all
      // of it. The example has 19 there, so its records start at 4 + 19 = 23, and the ~rest after
      // it must still be unread.
      const int64_t headerSize = static_cast<uint8_t>(c.bytes[3]);
      EXPECT_EQ(opened.Value().file->Seek(0, Whence::Current).Value(), 4 + headerSize) << c.what;
    } else {
      ASSERT_FALSE(opened.Ok()) << c.what;
      EXPECT_EQ(opened.Err().Message(), c.error) << c.what;
      // A failed opening hands back nothing to close, so it must have closed the file itself, even
      // when the header was read whole and only its values were refused.
      EXPECT_EQ(fs.OpenFiles(), 0) << c.what;
    }
  }
}

TEST(OpenReadTest, ExampleHeaderFields) {
  testing::MemFileSystem fs;
  fs.AddFile("/q/s.d.m.1.log", ExampleHeaderBlock());
  Result<OpenedFQueue> opened = OpenFQueue("/q/s.d.m.1.log").Value().OpenRead(fs, testNow);
  ASSERT_TRUE(opened.Ok());
  const FQueueHeader& h = opened.Value().header;
  EXPECT_EQ(h.Version, 1);
  EXPECT_EQ(h.MaxCount, 1000u);
  EXPECT_EQ(h.CreatedTime, 1700000000);
  EXPECT_EQ(h.OutdateTime, 1700003600);
  EXPECT_EQ(opened.Value().file->Name(), "/q/s.d.m.1.log");
}

// Context added to the text must leave the cause within reach of Is. An error from the open itself
// gets no prefix, while one from a read names the step it interrupted.
TEST(OpenReadTest, IdentitiesSurviveAndSystemErrorsReadAsTheSystemSaysThem) {
  testing::MemFileSystem fs;
  fs.AddDirectory("/q/s.d.m.1.log");
  // The size promises 4 header bytes, at offsets 4 to 7. Offset 4 reads well and the read at 5
  // fails, hence 1/4 in the message, and EIO rather than an unexpected EOF.
  fs.AddFile("/q/bad.d.m.1.log", Hex("00 00 00 04 08 00"), {.failReadAt = 5, .readErrno = EIO});
  fs.AddFile("/q/ttl.d.m.1.log", headerWith(0, INT64_MAX));

  Result<OpenedFQueue> dir = OpenFQueue("/q/s.d.m.1.log").Value().OpenRead(fs, testNow);
  EXPECT_EQ(dir.Err().Message(),
            "failed to read header size from file '/q/s.d.m.1.log': read /q/s.d.m.1.log: is a directory");
  EXPECT_TRUE(dir.Err().Is(Error::FromErrno(EISDIR)));

  Result<OpenedFQueue> missing = OpenFQueue("/q/none.d.m.1.log").Value().OpenRead(fs, testNow);
  EXPECT_EQ(missing.Err().Message(), "open /q/none.d.m.1.log: no such file or directory");

  Result<OpenedFQueue> io = OpenFQueue("/q/bad.d.m.1.log").Value().OpenRead(fs, testNow);
  EXPECT_EQ(io.Err().Message(),
            "failed to read header (1/4) from file '/q/bad.d.m.1.log': read /q/bad.d.m.1.log: input/output error");

  Result<OpenedFQueue> ttl = OpenFQueue("/q/ttl.d.m.1.log").Value().OpenRead(fs, testNow);
  EXPECT_TRUE(ttl.Err().Is(errInvalidTTL));
  EXPECT_EQ(fs.OpenFiles(), 0);
}

// The opening as text: its state, whether it holds the file, and why it is not ready.
std::string describe(const OpenedQueueFile& o) {
  using State = OpenedQueueFile::State;
  const char* state = o.state == State::Ready        ? "ready"
                      : o.state == State::Invalid    ? "invalid"
                      : o.state == State::Missing    ? "missing"
                      : o.state == State::Unfinished ? "unfinished"
                                                     : "failed";
  std::string text = state;
  if (o.file != nullptr) text += StrCat(" open at ", o.dataStart, " of ", o.size);
  if (!o.err.Ok()) text += StrCat(": ", o.err.Message());
  return text;
}

// Each failure has one wording whatever the policy; what the policies differ in is which
// files they open, what they keep open and which failures may yet come right.
TEST(OpenQueueFileTest, PoliciesOverTheFailures) {
  const std::string path = "/q/s.d.m.1.log";
  const std::string sizeEOF = "failed to read header size from file '/q/s.d.m.1.log': EOF";
  const std::string shortHeader = "failed to read header (3/10) from file '/q/s.d.m.1.log': unexpected EOF";
  const std::string undecodable =
      "failed to unmarshal header from file '/q/s.d.m.1.log': proto:\u00a0cannot parse invalid wire-format data";
  const std::string records = ExampleHeaderBlock() + Record("x");
  // Strict keeps no file after a failure. Lenient keeps a regular file it could open: at 0 when
  // the header is unreadable, past the header when only a value is invalid, as in 10 of 17 for
  // maxCount 1001. Waiting sets apart a missing file and one that ends too early, since a writer
  // may still supply the rest; a bad size stays failed. Strict alone gets as far as reading a FIFO
  // or a directory.
  const struct {
    const char* what;
    std::optional<std::string> bytes;  // none: nothing has the name; "fifo", "dir": those
    std::string strict;
    std::string lenient;
    std::string waiting;
  } cases[] = {
      {"intact", records, "ready", "ready open at 23 of 30", "ready open at 23 of 30"},
      {"missing", std::nullopt, "failed: open /q/s.d.m.1.log: no such file or directory",
       "failed: open /q/s.d.m.1.log: no such file or directory",
       "missing: open /q/s.d.m.1.log: no such file or directory"},
      {"empty", "", "failed: " + sizeEOF, "failed open at 0 of 0: " + sizeEOF, "unfinished: " + sizeEOF},
      {"short header", Hex("00 00 00 0A 08 00 08"), "failed: " + shortHeader, "failed open at 0 of 7: " + shortHeader,
       "unfinished: " + shortHeader},
      {"bad size", Hex("00 00 00 21") + std::string(33, '\0'), "failed: invalid header size 33",
       "failed open at 0 of 37: invalid header size 33", "failed: invalid header size 33"},
      {"undecodable", Hex("00 00 00 03 08 01 00"), "failed: " + undecodable, "failed open at 0 of 7: " + undecodable,
       "failed: " + undecodable},
      {"invalid maxCount", headerWith(1001, 0) + Record("x"), "failed: invalid maxCount",
       "invalid open at 10 of 17: invalid maxCount", "failed: invalid maxCount"},
      {"invalid ttl", headerWith(0, testNow + 3601), "failed: invalid ttl", "invalid open at 13 of 13: invalid ttl",
       "failed: invalid ttl"},
      {"a FIFO", "fifo", "failed: " + sizeEOF, "failed: open /q/s.d.m.1.log: not a regular file",
       "failed: open /q/s.d.m.1.log: not a regular file"},
      {"a directory", "dir",
       "failed: failed to read header size from file '/q/s.d.m.1.log': read /q/s.d.m.1.log: is a directory",
       "failed: open /q/s.d.m.1.log: is a directory", "failed: open /q/s.d.m.1.log: is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::MemFileSystem fs;
    // An empty optional compares unequal to any text, so the missing case passes every branch and
    // nothing is added.
    if (c.bytes == "fifo") {
      fs.AddFifo(path);
    } else if (c.bytes == "dir") {
      fs.AddDirectory(path);
    } else if (c.bytes) {
      fs.AddFile(path, *c.bytes, {.maxRead = 1});
    }
    for (const auto& [policy, expected] :
         {std::pair{HeaderPolicy::Strict, c.strict}, std::pair{HeaderPolicy::Lenient, c.lenient},
          std::pair{HeaderPolicy::Waiting, c.waiting}}) {
      OpenedQueueFile o = OpenQueueFile(fs, path, policy, testNow);
      // Under Strict the size is not taken: a stream has none.
      if (policy == HeaderPolicy::Strict && o.file != nullptr) {
        // The position must already be at the first record, because a stream cannot be moved there
        // afterwards.
        EXPECT_EQ(o.file->Seek(0, Whence::Current).Value(), o.dataStart);
        // Dropped before describe runs, so that it prints the bare ready of the strict column.
        o.file.reset();
      }
      EXPECT_EQ(describe(o), expected) << static_cast<int>(policy);
      o.file.reset();
      EXPECT_EQ(fs.OpenFiles(), 0);
    }
  }
}

// Plain arithmetic fails at both ends: now + 3600 overflows at INT64_MAX and outdate - 3600 at
// INT64_MIN. The limit itself stays exact: with the clock at INT64_MAX - 3600 the outdate is 3600
// ahead and passes, and one second earlier it is 3601 ahead and fails.
TEST(ValidateHeaderTest, ClockAtTheEdgesOfTheRange) {
  FQueueHeader h;
  h.OutdateTime = INT64_MAX;
  EXPECT_TRUE(ValidateHeader(h, INT64_MAX).Ok());
  EXPECT_TRUE(ValidateHeader(h, INT64_MAX - 3600).Ok());
  EXPECT_TRUE(ValidateHeader(h, INT64_MAX - 3601).Is(errInvalidTTL));
  h.OutdateTime = INT64_MIN;
  EXPECT_TRUE(ValidateHeader(h, INT64_MIN).Ok());
}

}  // namespace
}  // namespace kvd
