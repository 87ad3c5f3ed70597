/*
 * Checks the 12 bytes a consumer's position is stored as, and how its file is replaced, on an
 * in-memory file system where failures, owners and links can be set up at will. The first test
 * takes positions through encoding, writing and reading back; the others write over an existing
 * file and look at what is left when a step fails, a check refuses or the file has links. Each
 * scenario builds its own file system, so nothing carries over between them.
 */
#include "kvd/format/position_file.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "kvd/testing/mem_file_system.h"

namespace kvd {
namespace {

using testing::MemFileSystem;

// The offset takes eight bytes and the event count four, both big-endian: {42, 7} ends its offset
// in 2a and its count in 07.
TEST(PositionFileTest, EncodedAsReadBack) {
  const struct {
    const char* label;
    Position position;
    // Bytes with zeros in them are given with their length, 12, since a plain literal would stop
    // at the first zero.
    std::string bytes;
  } cases[] = {
      {"start", {0, 0}, std::string(12, '\0')},
      {"offset 42, 7 events", {42, 7}, std::string("\0\0\0\0\0\0\0\x2a\0\0\0\x07", 12)},
      {"every byte its own", {0x0102030405060708, 0x090a0b0c}, "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c"},
      {"negative offset", {-1, 0}, std::string("\xff\xff\xff\xff\xff\xff\xff\xff\0\0\0\0", 12)},
      {"largest count", {23, 0xffffffff}, std::string("\0\0\0\0\0\0\0\x17\xff\xff\xff\xff", 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::array<uint8_t, 12> encoded = EncodePosition(c.position);
    EXPECT_EQ(std::string(encoded.begin(), encoded.end()), c.bytes);

    MemFileSystem fs;
    // The old content is 12 bytes long too, so only the bytes themselves can show that it was
    // replaced.
    fs.AddFile("/q/s.d.m.1.pos", "old position");
    ASSERT_TRUE(WritePositionFile(fs, "/q/s.d.m.1.pos", c.position).Ok());
    EXPECT_EQ(fs.FileBytes("/q/s.d.m.1.pos"), c.bytes);
    const Result<Position> read = ReadPositionFile(fs, "/q/s.d.m.1.pos");
    ASSERT_TRUE(read.Ok()) << read.Err().Message();
    EXPECT_EQ(read.Value().currentOffset, c.position.currentOffset);
    EXPECT_EQ(read.Value().processedEvents, c.position.processedEvents);
  }
}

TEST(PositionFileTest, AFailedWriteLeavesTheOldPosition) {
  MemFileSystem fs;
  fs.AddFile("/q/s.d.m.1.pos", "old position");
  // Sync comes after the temporary file is made and before the rename, so the target must be
  // untouched and the temporary file gone from the listing.
  fs.FailWrites(testing::WriteStep::Sync, EIO);
  const Error err = WritePositionFile(fs, "/q/s.d.m.1.pos", {42, 7});
  EXPECT_TRUE(err.Message().starts_with("replace /q/s.d.m.1.pos: sync /q/s.d.m.1.pos.tmp-")) << err.Message();
  EXPECT_EQ(fs.FileBytes("/q/s.d.m.1.pos"), "old position");
  EXPECT_EQ(fs.ListDirectory("/q").Value(), std::vector<std::string>{"s.d.m.1.pos"});
}

// A library user replacing a consumer's file gets what kvd-pos takes care of: the file a
// link names is replaced and the link stays, a second name is refused, the owner and the
// mode stay, and the caller's look just before the rename can stop it.
TEST(PositionFileTest, AReplacementKeepsTheFileAsItsConsumerHadIt) {
  const Position position{42, 7};
  const std::string encoded = [&] {
    const std::array<uint8_t, 12> bytes = EncodePosition(position);
    return std::string(bytes.begin(), bytes.end());
  }();
  {
    MemFileSystem fs;
    // This umask would cut 0664 down to 0600, so the mode found below cannot come from plain file
    // creation.
    fs.SetUmask(077);
    fs.AddFile("/q/s.d.m.1.pos", "old position", {.mode = 0664});
    fs.SetOwner("/q/s.d.m.1.pos", 1001, 1002);
    fs.AddSymlink("/q/link.pos", "s.d.m.1.pos");
    ASSERT_TRUE(WritePositionFile(fs, "/q/link.pos", position).Ok());
    EXPECT_EQ(fs.ReadLink("/q/link.pos").Value(), "s.d.m.1.pos");
    EXPECT_EQ(fs.FileBytes("/q/s.d.m.1.pos"), encoded);
    const FileInfo info = fs.Stat("/q/s.d.m.1.pos").Value();
    EXPECT_EQ(info.mode, 0664u);
    EXPECT_EQ(info.owner, 1001u);
    EXPECT_EQ(info.group, 1002u);
  }
  {
    MemFileSystem fs;
    fs.AddFile("/q/s.d.m.1.pos", "old position");
    // A rename would give the new file to one name and leave the other on the old bytes.
    fs.AddHardLink("/q/other.pos", "/q/s.d.m.1.pos");
    const Error err = WritePositionFile(fs, "/q/s.d.m.1.pos", position);
    EXPECT_EQ(err.Message(),
              "replace /q/s.d.m.1.pos: /q/s.d.m.1.pos has 2 names (hard links), which a replacement would part");
    EXPECT_EQ(fs.FileBytes("/q/other.pos"), "old position");
  }
  {
    MemFileSystem fs;
    fs.AddFile("/q/s.d.m.1.pos", "old position");
    const Error changed = Error::New(ErrorCategory::Data, "changed");
    PositionWriteChecks checks;
    checks.beforeRename = [&] { return changed; };
    // The caller's own error must still be recognisable in what comes back.
    EXPECT_TRUE(WritePositionFile(fs, "/q/s.d.m.1.pos", position, checks).Is(changed));
    EXPECT_EQ(fs.FileBytes("/q/s.d.m.1.pos"), "old position");
    int after = 0;
    // The checks are reused, and the refusal would stop this write as well.
    checks.beforeRename = nullptr;
    // Counts the call, then returns an empty Error, which means success.
    checks.afterRename = [&] { return ++after, Error(); };
    EXPECT_TRUE(WritePositionFile(fs, "/q/s.d.m.1.pos", position, checks).Ok());
    EXPECT_EQ(after, 1);
  }
}

}  // namespace
}  // namespace kvd
