#include "kvd/base/atomic_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kvd/testing/files.h"
#include "kvd/testing/mem_file_system.h"

namespace kvd {
namespace {

using testing::MemFileSystem;
using testing::WriteStep;

std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(ReplaceFileAtomicallyTest, EachStepInOrderThenTheNewContent) {
  MemFileSystem fs;
  fs.AddFile("/d/pos", "old");
  ASSERT_TRUE(ReplaceFileAtomically(fs, "/d/pos", bytesOf("new content")).Ok());
  EXPECT_EQ(fs.FileBytes("/d/pos"), "new content");
  EXPECT_EQ(fs.ListDirectory("/d").Value(), std::vector<std::string>{"pos"});

  // One temporary name throughout, beside the file.
  const std::vector<std::string>& log = fs.WriteLog();
  ASSERT_EQ(log.size(), 5u);
  const std::string temp = log[0].substr(std::string_view("create ").size());
  EXPECT_TRUE(temp.starts_with("/d/pos.tmp-")) << temp;
  EXPECT_EQ(log, (std::vector<std::string>{"create " + temp, "sync " + temp, "close " + temp,
                                           "rename " + temp + " to /d/pos", "syncdir /d"}));

  // A file that was not there is made the same way.
  ASSERT_TRUE(ReplaceFileAtomically(fs, "/d/new", bytesOf("")).Ok());
  EXPECT_EQ(fs.FileBytes("/d/new"), "");
  EXPECT_EQ(fs.OpenFiles(), 0);
}

TEST(ReplaceFileAtomicallyTest, AFailedStepLeavesTheOldFileWholeAndNoTemporaryFile) {
  const struct {
    const char* label;
    WriteStep step;  // the step that fails
    std::string wantPrefix;
    std::string wantSuffix;
  } cases[] = {
      {"create", WriteStep::Create, "replace /d/pos: create /d/pos.tmp-", ": permission denied"},
      {"append", WriteStep::Append, "replace /d/pos: write /d/pos.tmp-", ": input/output error"},
      {"sync", WriteStep::Sync, "replace /d/pos: sync /d/pos.tmp-", ": input/output error"},
      {"close", WriteStep::Close, "replace /d/pos: close /d/pos.tmp-", ": input/output error"},
      {"rename", WriteStep::Rename, "replace /d/pos: rename /d/pos.tmp-", " to /d/pos: input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MemFileSystem fs;
    fs.AddFile("/d/pos", "old");
    fs.FailWrites(c.step, c.step == WriteStep::Create ? EACCES : EIO);
    const Error err = ReplaceFileAtomically(fs, "/d/pos", bytesOf("new content"));
    EXPECT_TRUE(err.Message().starts_with(c.wantPrefix)) << err.Message();
    EXPECT_TRUE(err.Message().ends_with(c.wantSuffix)) << err.Message();
    EXPECT_EQ(err.Category(), ErrorCategory::System);
    EXPECT_EQ(fs.FileBytes("/d/pos"), "old");
    EXPECT_EQ(fs.ListDirectory("/d").Value(), std::vector<std::string>{"pos"});
    EXPECT_EQ(fs.OpenFiles(), 0);
  }
  {
    SCOPED_TRACE("disk full part way");
    MemFileSystem fs;
    fs.AddFile("/d/pos", "old");
    fs.SetFreeSpace(4);
    const Error err = ReplaceFileAtomically(fs, "/d/pos", bytesOf("new content"));
    EXPECT_TRUE(err.Message().ends_with(": no space left on device")) << err.Message();
    EXPECT_EQ(fs.FileBytes("/d/pos"), "old");
    EXPECT_EQ(fs.ListDirectory("/d").Value(), std::vector<std::string>{"pos"});
  }
  {
    // The rename is done by then: the new content is in place, not known to be on disk.
    SCOPED_TRACE("directory sync");
    MemFileSystem fs;
    fs.AddFile("/d/pos", "old");
    fs.FailWrites(WriteStep::SyncDirectory, EIO);
    EXPECT_EQ(ReplaceFileAtomically(fs, "/d/pos", bytesOf("new")).Message(),
              "replace /d/pos: sync /d: input/output error");
    EXPECT_EQ(fs.FileBytes("/d/pos"), "new");
    EXPECT_EQ(fs.ListDirectory("/d").Value(), std::vector<std::string>{"pos"});
  }
}

TEST(ReplaceFileAtomicallyTest, OnTheSystemsFileSystem) {
  const testing::TempDir dir;
  const std::string path = dir.Write("pos", "old");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(ReplaceFileAtomically(OSFileSystem(), path, bytesOf("new")).Ok());
  EXPECT_EQ(testing::ReadFileBytes(path), "new");
  // The permission bits stay the consumer's.
  EXPECT_EQ(OSFileSystem().Stat(path).Value().mode, 0640u);

  // A directory in the way: nothing is replaced and nothing is left beside it.
  const std::string sub = dir.Path() + "/sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  const Error err = ReplaceFileAtomically(OSFileSystem(), sub, bytesOf("new"));
  EXPECT_TRUE(err.Message().ends_with(" to " + sub + ": is a directory")) << err.Message();
  std::vector<std::string> names = OSFileSystem().ListDirectory(dir.Path()).Value();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"pos", "sub"}));
}

}  // namespace
}  // namespace kvd
