#include "kvd/base/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "kvd/testing/files.h"
#include "kvd/testing/mem_file_system.h"

namespace kvd {
namespace {

using kvd::testing::TempDir;

// The descriptor this process holds open on `path`, or -1.
int descriptorOf(const std::string& path) {
  int found = -1;
  for (const auto& link : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(link.path(), ec) == path) found = std::stoi(link.path().filename().string());
  }
  return found;
}

// The file status flags the kernel keeps for descriptor `fd`, close-on-exec included.
int flagsOf(int fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  for (std::string key; info >> key;) {
    if (key != "flags:") continue;
    int flags = 0;
    info >> std::oct >> flags;
    return flags;
  }
  ADD_FAILURE() << "no flags for descriptor " << fd;
  return 0;
}

TEST(OSFileSystemTest, OpensForReadingOnlyAndNeverIntoAChild) {
  const TempDir dir;
  const std::string path = dir.Write("s.d.m.1.log", "bytes");
  Result<std::unique_ptr<File>> file = OSFileSystem().Open(path);
  ASSERT_TRUE(file.Ok()) << file.Err().Message();
  const int fd = descriptorOf(path);
  ASSERT_GE(fd, 0);
  const int flags = flagsOf(fd);
  EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
  EXPECT_NE(flags & O_CLOEXEC, 0);
  // The kernel forgets O_CREAT and O_TRUNC once the open is done; what they would have
  // done shows in the robustness tests, which find every file as it was.
  EXPECT_EQ(flags & (O_APPEND | O_NONBLOCK), 0);
  EXPECT_TRUE(file.Value()->Close().Ok());
  EXPECT_EQ(descriptorOf(path), -1);
}

TEST(OSFileSystemTest, Stat) {
  const TempDir dir;
  const std::string file = dir.Write("f", "12345");
  const std::string fifo = dir.Path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FileSystem& fs = OSFileSystem();

  const Result<FileInfo> regular = fs.Stat(file);
  ASSERT_TRUE(regular.Ok());
  EXPECT_TRUE(regular.Value().regular);
  EXPECT_EQ(regular.Value().size, 5);
  EXPECT_FALSE(fs.Stat(dir.Path()).Value().regular);
  EXPECT_FALSE(fs.Stat(fifo).Value().regular);

  const Result<FileInfo> here = fs.Stat(".");
  const Result<FileInfo> cwd = fs.Stat(std::filesystem::current_path());
  ASSERT_TRUE(here.Ok() && cwd.Ok());
  EXPECT_EQ(here.Value().device, cwd.Value().device);
  EXPECT_EQ(here.Value().inode, cwd.Value().inode);
  EXPECT_NE(here.Value().inode, regular.Value().inode);

  EXPECT_EQ(fs.Stat(dir.Path() + "/none").Err().Message(), "stat " + dir.Path() + "/none: no such file or directory");
  EXPECT_EQ(fs.Stat(file + "/x").Err().Message(), "stat " + file + "/x: not a directory");
}

// A directory named three ways (/data, the link /l, the relative link /data/self), a file
// in it, and the working directory in it.
class MemFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_.AddFile("/data/f", "12345");
    fs_.AddDirectory("/data/sub");
    fs_.AddSymlink("/l", "/data");
    fs_.AddSymlink("/data/self", ".");
    fs_.AddSymlink("/data/up", "sub/../..");
    fs_.AddSymlink("/loop", "/loop");
    fs_.SetWorkingDirectory("/l");
  }

  uint64_t InodeOf(const std::string& path) {
    const Result<FileInfo> info = fs_.Stat(path);
    EXPECT_TRUE(info.Ok()) << path << ": " << info.Err().Message();
    return info.Ok() ? info.Value().inode : 0;
  }

  testing::MemFileSystem fs_;
};

TEST_F(MemFileSystemTest, PathsResolveAgainstTheWorkingDirectoryAndThroughLinks) {
  EXPECT_EQ(fs_.WorkingDirectory().Value(), "/data");
  const uint64_t data = InodeOf("/data");
  const uint64_t file = InodeOf("/data/f");
  EXPECT_NE(data, file);
  EXPECT_EQ(InodeOf("/"), InodeOf("up"));
  for (const char* path : {".", "/l", "/l/", "self", "/data/self/self", "sub/..", "/l/sub/../self"}) {
    EXPECT_EQ(InodeOf(path), data) << path;
  }
  for (const char* path : {"f", "./f", "/l/f", "self/f", "/data//sub/../f"}) {
    EXPECT_EQ(InodeOf(path), file) << path;
    Result<std::unique_ptr<File>> opened = fs_.Open(path);
    ASSERT_TRUE(opened.Ok()) << path;
    EXPECT_EQ(opened.Value()->Name(), path);
  }
  const Result<FileInfo> info = fs_.Stat("f");
  EXPECT_TRUE(info.Value().regular);
  EXPECT_EQ(info.Value().size, 5);
  EXPECT_EQ(info.Value().device, fs_.Stat("/").Value().device);
  EXPECT_FALSE(fs_.Stat("sub").Value().regular);

  EXPECT_EQ(fs_.Stat("l").Err().Message(), "stat l: no such file or directory");
  EXPECT_EQ(fs_.Stat("f/x").Err().Message(), "stat f/x: not a directory");
  EXPECT_EQ(fs_.Open("/loop/x").Err().Message(), "open /loop/x: too many levels of symbolic links");
  EXPECT_EQ(fs_.OpenFiles(), 0);
}

TEST_F(MemFileSystemTest, ARemovedWorkingDirectoryIsGoneForRelativePaths) {
  fs_.Remove("/data");
  EXPECT_EQ(fs_.WorkingDirectory().Err().Message(), "no such file or directory");
  EXPECT_EQ(fs_.Stat(".").Err().Message(), "stat .: no such file or directory");
  EXPECT_EQ(fs_.Open("f").Err().Message(), "open f: no such file or directory");
  EXPECT_EQ(fs_.Stat("/l").Err().Message(), "stat /l: no such file or directory");
  EXPECT_TRUE(fs_.Stat("/").Ok());
}

}  // namespace
}  // namespace kvd
