/*
 * Tests how kvd-dump reads a position file and what the rest of a run makes of it. The first test
 * calls ReadPositionFile on a file system in memory, where reads can be cut short or made to fail;
 * the others run the whole command over real files in a temporary directory. The offset in the
 * position file decides where in the queue file the listing starts. A position file that cannot be
 * read costs only a warning and the listing starts at the first record, whereas an offset that the
 * seek refuses ends the run with status 1.
 */
#include "kvd/format/position_file.h"

#include <cerrno>
#include <filesystem>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kvd/dump/run.h"
#include "kvd/testing/bytes.h"
#include "kvd/testing/files.h"
#include "kvd/testing/listing.h"
#include "kvd/testing/mem_file_system.h"
#include "kvd/testing/queue_file.h"
#include "tests/support/run_command.h"

namespace kvd {
namespace {

using kvd::testing::Hex;
using kvd::testing::Listing;
using kvd::testing::Outcome;
using kvd::testing::PositionFile;
using kvd::testing::QueueFile;
using kvd::testing::RunKvdDump;
using kvd::testing::TempDir;

TEST(ReadPositionFileTest, Outcomes) {
  // The bytes hold a big-endian signed 64-bit offset, then a big-endian unsigned 32-bit count: the
  // 12-byte case reads as 42 and 7, and the 20-byte case shows that anything after the twelfth
  // byte is ignored. An empty file is a valid position of 0 and 0, but one cut short is an error.
  // A field that stops partway reports an unexpected EOF, while a count without a single byte, as
  // in the 8-byte file, reports a plain EOF.
  const struct {
    const char* what;
    std::string bytes;
    // With maxRead = 1 the bytes arrive singly, so a reader that took a short read for the end of
    // the file would fail the "in pieces" case.
    testing::MemFileOptions options;
    int64_t offset;
    uint32_t count;
    // Empty for a case that must succeed; otherwise the whole message, and offset and count are
    // not compared.
    const char* error;
  } cases[] = {
      {"empty", "", {}, 0, 0, ""},
      {"12 bytes", Hex("00 00 00 00 00 00 00 2A 00 00 00 07"), {}, 42, 7, ""},
      {"20 bytes", Hex("00 00 00 00 00 00 00 2A FF FF FF FF 01 02 03 04 05 06 07 08"), {}, 42, 4294967295u, ""},
      {"negative", Hex("FF FF FF FF FF FF FF FF 00 00 00 00"), {}, -1, 0, ""},
      {"largest", Hex("7F FF FF FF FF FF FF FF 00 00 00 01"), {}, INT64_MAX, 1, ""},
      {"in pieces", Hex("00 00 00 00 00 00 01 00 00 00 00 09"), {.maxRead = 1}, 256, 9, ""},
      {"1 byte", Hex("00"), {}, 0, 0, "failed to read current offset: unexpected EOF"},
      {"7 bytes", Hex("00 00 00 00 00 00 00"), {}, 0, 0, "failed to read current offset: unexpected EOF"},
      {"8 bytes", Hex("00 00 00 00 00 00 00 2A"), {}, 0, 0, "failed to read processed events count: EOF"},
      {"9 bytes", Hex("00 00 00 00 00 00 00 2A 00"), {}, 0, 0, "failed to read processed events count: unexpected EOF"},
      {"11 bytes",
       Hex("00 00 00 00 00 00 00 2A 00 00 00"),
       {},
       0,
       0,
       "failed to read processed events count: unexpected EOF"},
      {"stat fails", Hex("00"), {.statErrno = EIO}, 0, 0, "failed to stat pos file: stat /p: input/output error"},
      {"read fails",
       Hex("00 00"),
       {.failReadAt = 1, .readErrno = EIO},
       0,
       0,
       "failed to read current offset: read /p: input/output error"},
  };
  for (const auto& c : cases) {
    testing::MemFileSystem fs;
    fs.AddFile("/p", c.bytes, c.options);
    const Result<Position> r = ReadPositionFile(fs, "/p");
    if (*c.error == '\0') {
      ASSERT_TRUE(r.Ok()) << c.what << ": " << r.Err().Message();
      EXPECT_EQ(r.Value().currentOffset, c.offset) << c.what;
      EXPECT_EQ(r.Value().processedEvents, c.count) << c.what;
    } else {
      ASSERT_FALSE(r.Ok()) << c.what;
      EXPECT_EQ(r.Err().Message(), c.error) << c.what;
    }
    // Checked on both branches, because an early return on a stat or read error must close the
    // file too.
    EXPECT_EQ(fs.OpenFiles(), 0) << c.what;
  }

  // A directory is refused without a byte read from it, in the words a read of it would
  // have failed with; a FIFO is refused at once.
  testing::MemFileSystem fs;
  fs.AddDirectory("/d");
  fs.AddFifo("/f");
  EXPECT_EQ(ReadPositionFile(fs, "/d").Err().Message(), "failed to read current offset: read /d: is a directory");
  // The wording belongs to this file system; on disk the refusal names the FIFO, as the "a FIFO"
  // case of the next test shows.
  EXPECT_EQ(ReadPositionFile(fs, "/f").Err().Message(), "open /f: not a regular file");
  EXPECT_EQ(ReadPositionFile(fs, "/missing").Err().Message(), "open /missing: no such file or directory");
  EXPECT_EQ(fs.OpenFiles(), 0);
  EXPECT_EQ(fs.BytesRead(), 0);
}

TEST(PositionStepTest, Table) {
  const TempDir dir;
  testing::TestEnv env = testing::DiskEnv();
  // Records at 23 ("a"), 30 ("bb"), 38 ("ccc"); the file ends at 47.
  const std::string queue = dir.Write("s.d.m.1.log", QueueFile({"a", "bb", "ccc"}));
  const std::string pos = dir.Path() + "/a.pos";
  std::filesystem::create_directory(dir.Path() + "/dir.pos");
  // A FIFO without a writer, which a plain open would wait on for ever.
  const std::string fifo = dir.Path() + "/fifo.pos";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // What a run prints when it falls back to the first record: no position line, since no position
  // was read.
  const std::string all = Listing().AddAll({"a", "bb", "ccc"}).Text();
  // The listing after the position line of `pos` read as (offset, count).
  const auto from = [&pos](int64_t offset, uint32_t count) { return Listing().Position(pos, offset, count); };

  // Three endings are told apart. An unreadable position file gives a warning, the full listing
  // and status 0. An offset at or past the end, or one that is not the start of a record, gives
  // status 0 and no messages: 25 lies in the record at 23, on a size byte where the 7E that opens
  // a record is expected. A negative offset is read without complaint but fails at the seek, with
  // status 1 and, as the header is off, no output.
  const struct {
    const char* what;
    std::string posBytes;  // written to a.pos; "-" for no file
    std::string posArg;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"at a record", PositionFile(30, 7), pos, 0, from(30, 7).AddAll({"bb", "ccc"}).Text(), ""},
      {"rest ignored", PositionFile(38, 4294967295u) + "12345678", pos, 0, from(38, 4294967295u).Add("ccc").Text(), ""},
      {"empty file", "", pos, 0, from(0, 0).Text(), ""},
      {"at the end", PositionFile(47, 1), pos, 0, from(47, 1).Text(), ""},
      {"past the end", PositionFile(1000, 1), pos, 0, from(1000, 1).Text(), ""},
      {"inside a record", PositionFile(25, 0), pos, 0, from(25, 0).Text(), ""},
      {"missing", "-", pos, 0, all, "warning: failed to read pos file: open " + pos + ": no such file or directory\n"},
      {"8 bytes", PositionFile(30, 0).substr(0, 8), pos, 0, all,
       "warning: failed to read pos file: failed to read processed events count: EOF\n"},
      {"5 bytes", PositionFile(30, 0).substr(0, 5), pos, 0, all,
       "warning: failed to read pos file: failed to read current offset: unexpected EOF\n"},
      {"a directory", "-", dir.Path() + "/dir.pos", 0, all,
       "warning: failed to read pos file: failed to read current offset: read " + dir.Path() +
           "/dir.pos: is a directory\n"},
      {"a FIFO", "-", fifo, 0, all,
       "warning: failed to read pos file: open " + fifo + ": a FIFO, not a regular file\n"},
      {"negative", PositionFile(-1, 0), pos, 1, "",
       "failed to seek to offset -1: seek " + queue + ": invalid argument\n"},
      {"most negative", PositionFile(INT64_MIN, 0), pos, 1, "",
       "failed to seek to offset -9223372036854775808: seek " + queue + ": invalid argument\n"},
  };
  for (const auto& c : cases) {
    // The path is the same for each case, so without this the "missing" case would find the file
    // that the case before it wrote.
    std::filesystem::remove(pos);
    if (c.posBytes != "-") dir.Write("a.pos", c.posBytes);
    const Outcome o = RunKvdDump({"-file", queue, "-header=false", "-pos", c.posArg}, env);
    EXPECT_EQ(o.status, c.status) << c.what;
    EXPECT_EQ(o.out, c.out) << c.what;
    EXPECT_EQ(o.err, c.err) << c.what;
  }
}

TEST(PositionStepTest, ComesAfterTheHeaderAndOnlyOnceTheQueueFileIsOpen) {
  const TempDir dir;
  testing::TestEnv env = testing::DiskEnv();
  const std::string queue = dir.Write("s.d.m.1.log", QueueFile({"a", "bb"}));
  const std::string pos = dir.Write("a.pos", PositionFile(30, 3));

  // The record at 30 is the second in the file but is listed as #1, since numbering starts where
  // the listing does. Its length of 8 is six bytes of framing and the two of "bb".
  const Outcome listed = RunKvdDump({"-file", queue, "-pos", pos, "-limit", "1"}, env);
  EXPECT_EQ(listed.status, 0);
  EXPECT_TRUE(
      listed.out.ends_with("Header.OutdateTime: 2023-11-14T23:13:20Z (1700003600)\n"
                           "Using pos file " +
                           pos +
                           ": offset=30, processed_events=3\n"
                           "#1 offset=30 length=8\nbb\nTotal messages: 1\n"))
      << listed.out;

  // The queue file fails before the position step: the (missing) position file is never
  // looked at, so no warning appears.
  const Outcome failed = RunKvdDump({"-file", dir.Path() + "/x.d.m.1.log", "-pos", dir.Path() + "/none.pos"}, env);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "failed to open file: open " + dir.Path() + "/x.d.m.1.log: no such file or directory\n");

  // There is no file of this name either, yet the message is about the name, which shows that the
  // name is checked before the open.
  const Outcome badName = RunKvdDump({"-file", dir.Path() + "/not-a-queue.log", "-pos", dir.Path() + "/none.pos"}, env);
  EXPECT_EQ(badName.status, 1);
  EXPECT_EQ(badName.err, "invalid kvd file: src, dst, method should not be empty or contain '.'\n");

  // With the header on, a refused seek leaves the header lines and nothing after them.
  dir.Write("a.pos", PositionFile(-1, 0));
  // The path in pos still holds good; only the contents of a.pos were replaced.
  const Outcome refused = RunKvdDump({"-file", queue, "-pos", pos}, env);
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.out.ends_with("(1700003600)\n")) << refused.out;

  // An empty -pos value is no position file at all.
  const Outcome empty = RunKvdDump({"-file", queue, "-header=false", "-pos="}, env);
  EXPECT_EQ(empty.out, Listing().AddAll({"a", "bb"}).Text());
  EXPECT_EQ(empty.err, "");
}

}  // namespace
}  // namespace kvd
