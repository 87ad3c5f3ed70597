/*
 * Exercises a file system interface on two implementations, the operating system's and one held in
 * memory. One shared routine, checkWriteSide, runs the same creates, appends, renames and failures
 * on both, so a difference in bytes or in message text fails one of the tests. The tests of the
 * real one also read /proc/self to see how descriptors were opened, and use a child process where
 * a limit must not reach the rest of the run. The in-memory tests add what is hard to provoke on a
 * real disk: link loops, an error at a chosen step, a full disk and a vanished working directory.
 * Throughout, a writable file that goes out of scope without a successful close must leave nothing
 * under its name, which is why many handles live in a block of their own.
 */
#include "kvd/base/file_system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kvd/testing/files.h"
#include "kvd/testing/mem_file_system.h"

namespace kvd {
namespace {

using kvd::testing::TempDir;
using kvd::testing::WriteStep;

// The span only points into `text`, so the characters must outlive its use. A temporary string
// passed inside one call expression is fine, since it lives until that expression ends.
std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The whole of `path` read through `fs`, or nothing when it cannot be opened.
std::optional<std::string> contents(FileSystem& fs, const std::string& path) {
  Result<std::unique_ptr<File>> file = fs.Open(path);
  if (!file.Ok()) return std::nullopt;
  std::string out;
  uint8_t buf[4096];
  // `r` is declared in the loop header and assigned in the condition, so the body sees the count
  // just read. A count of zero ends the loop, and a short read merely means another turn.
  for (ReadOutcome r; (r = file.Value()->Read(buf)).n > 0;) out.append(reinterpret_cast<const char*>(buf), r.n);
  return out;
}

std::vector<std::string> sortedNames(FileSystem& fs, const std::string& dir) {
  // Directory order is unspecified, so names are sorted before they are compared with a fixed
  // list. The listing must succeed, as its result is taken unchecked.
  std::vector<std::string> names = fs.ListDirectory(dir).Value();
  std::sort(names.begin(), names.end());
  return names;
}

// The write side as both file systems must have it, byte for byte and message for message,
// run in the empty directory `dir` of `fs`.
void checkWriteSide(FileSystem& fs, const std::string& dir) {
  // The steps build on each other: `f` is written, must survive a second create, moves to sub/g
  // and is removed, which leaves `sub` as the only entry for the failure table to use.
  const std::string f = dir + "/f";
  {
    Result<std::unique_ptr<WritableFile>> created = fs.CreateExclusive(f, newFileMode);
    ASSERT_TRUE(created.Ok()) << created.Err().Message();
    WritableFile& file = *created.Value();
    EXPECT_EQ(file.Name(), f);
    EXPECT_TRUE(file.Append(bytesOf("hello, ")).Ok());
    // An empty append succeeds and adds nothing: 7 + 0 + 5 bytes give the size of 12 below, which
    // is expected before any sync or close.
    EXPECT_TRUE(file.Append(bytesOf("")).Ok());
    EXPECT_TRUE(file.Append(bytesOf("world")).Ok());
    EXPECT_EQ(file.Size(), 12);
    EXPECT_TRUE(file.Sync().Ok());
    EXPECT_TRUE(file.Close().Ok());
    // Closing again after a successful close reports success too, so a caller may close twice.
    EXPECT_TRUE(file.Close().Ok());
  }
  EXPECT_EQ(contents(fs, f), "hello, world");
  EXPECT_EQ(fs.CreateExclusive(f, newFileMode).Err().Message(), "create " + f + ": file exists");
  EXPECT_EQ(contents(fs, f), "hello, world");

  {
    SCOPED_TRACE("a file let go unclosed is removed, synced or not");
    Result<std::unique_ptr<WritableFile>> created = fs.CreateExclusive(dir + "/half", newFileMode);
    ASSERT_TRUE(created.Ok());
    EXPECT_TRUE(created.Value()->Append(bytesOf("half")).Ok());
    EXPECT_TRUE(created.Value()->Sync().Ok());
  }
  // The handle on `half` was destroyed at the end of the block above, so the listing shows whether
  // its file went with it.
  EXPECT_EQ(sortedNames(fs, dir), (std::vector<std::string>{"f"}));

  EXPECT_TRUE(fs.MakeDirectory(dir + "/sub").Ok());
  EXPECT_TRUE(fs.Rename(f, dir + "/sub/g").Ok());
  EXPECT_EQ(contents(fs, dir + "/sub/g"), "hello, world");
  EXPECT_TRUE(fs.SyncDirectory(dir + "/sub").Ok());
  EXPECT_TRUE(fs.Remove(dir + "/sub/g").Ok());
  EXPECT_EQ(sortedNames(fs, dir), (std::vector<std::string>{"sub"}));

  const std::string none = dir + "/none";
  // The operations run while this array is being initialised, from top to bottom, and the loop
  // afterwards only compares their errors. They rely on `sub` existing and `none` not existing.
  // Syncing a missing directory is expected to report the open that failed, not the sync.
  const struct {
    const char* label;
    Error err;
    std::string want;
  } failures[] = {
      {"create in a missing directory", fs.CreateExclusive(none + "/f", newFileMode).Err(),
       "create " + none + "/f: no such file or directory"},
      {"create over a directory", fs.CreateExclusive(dir + "/sub", newFileMode).Err(),
       "create " + dir + "/sub: file exists"},
      {"rename a missing file", fs.Rename(none, dir + "/x"),
       "rename " + none + " to " + dir + "/x: no such file or directory"},
      {"remove a missing file", fs.Remove(none), "remove " + none + ": no such file or directory"},
      {"remove a directory", fs.Remove(dir + "/sub"), "remove " + dir + "/sub: is a directory"},
      {"make a directory twice", fs.MakeDirectory(dir + "/sub"), "mkdir " + dir + "/sub: file exists"},
      {"make a directory in a missing one", fs.MakeDirectory(none + "/d"),
       "mkdir " + none + "/d: no such file or directory"},
      {"sync a missing directory", fs.SyncDirectory(none), "open " + none + ": no such file or directory"},
  };
  for (const auto& c : failures) EXPECT_EQ(c.err.Message(), c.want) << c.label;
  // These two indexes mean the first and second rows of the table, so a row inserted above them
  // would change what is checked.
  EXPECT_EQ(failures[0].err.Category(), ErrorCategory::NotFound);
  EXPECT_EQ(failures[1].err.Category(), ErrorCategory::System);
}

// The descriptor this process holds open on `path`, or -1.
int descriptorOf(const std::string& path) {
  // Compares the target of each link in /proc/self/fd with `path`, which must therefore be spelled
  // as the kernel shows it, absolute and with links resolved. If several descriptors are open on
  // the file, the last one visited is returned.
  int found = -1;
  for (const auto& link : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The error code overload keeps an entry that cannot be read from throwing; it yields an empty
    // path, which does not match.
    if (std::filesystem::read_symlink(link.path(), ec) == path) found = std::stoi(link.path().filename().string());
  }
  return found;
}

// The file status flags the kernel keeps for descriptor `fd`, close-on-exec included.
int flagsOf(int fd) {
  // F_GETFL does not report close-on-exec, whereas the flags line of fdinfo includes it.
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  for (std::string key; info >> key;) {
    // Reads word by word, so the values of other fields are skipped in the same way as their
    // names.
    if (key != "flags:") continue;
    int flags = 0;
    // The kernel prints this field in octal. On x86-64, for example, 02000001 is O_CLOEXEC
    // together with O_WRONLY; read as decimal it would give unrelated bits.
    info >> std::oct >> flags;
    return flags;
  }
  // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
  // here. The 0 returned would otherwise pass for O_RDONLY.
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
  // O_RDONLY is 0 and has no bit to test for, so the access mode is masked out and compared as a
  // whole.
  EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
  EXPECT_NE(flags & O_CLOEXEC, 0);
  // The kernel forgets O_CREAT and O_TRUNC once the open is done; what they would have
  // done shows in the robustness tests, which find every file as it was.
  EXPECT_EQ(flags & (O_APPEND | O_NONBLOCK), 0);
  EXPECT_TRUE(file.Value()->Close().Ok());
  EXPECT_EQ(descriptorOf(path), -1);
}

TEST(OSFileSystemTest, WriteSide) {
  const TempDir dir;
  checkWriteSide(OSFileSystem(), dir.Path());
}

TEST(OSFileSystemTest, NewFilesAreWriteOnlyNeverIntoAChildAndTakeTheirMode) {
  const TempDir dir;
  const std::string path = dir.Path() + "/f";
  // A mode of 0600 has no group or other bits, so a usual umask such as 022 leaves it unchanged
  // and the comparison below can be exact.
  Result<std::unique_ptr<WritableFile>> file = OSFileSystem().CreateExclusive(path, 0600);
  ASSERT_TRUE(file.Ok()) << file.Err().Message();
  const int fd = descriptorOf(path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(flagsOf(fd) & O_ACCMODE, O_WRONLY);
  EXPECT_NE(flagsOf(fd) & O_CLOEXEC, 0);
  EXPECT_EQ(OSFileSystem().Stat(path).Value().mode, 0600u);

  // Small pieces gathered and one larger than the buffer, in order.
  std::string want;
  // The 1000 records come to 10,890 bytes: 8 fixed characters each, plus 2,890 digits. Both
  // appends below are cut at that offset, so the second carries 3 MiB of `x` and the word `end`,
  // 3,145,731 bytes.
  for (int i = 0; i < 1000; ++i) want += "record " + std::to_string(i) + "\n";
  want += std::string(3 << 20, 'x') + "end";
  // The temporary string is gone when this statement ends, so the file may not depend on the span
  // after Append returns.
  EXPECT_TRUE(file.Value()->Append(bytesOf(want.substr(0, want.size() - 3 - (3 << 20)))).Ok());
  EXPECT_TRUE(file.Value()->Append(bytesOf(std::string_view(want).substr(want.size() - 3 - (3 << 20)))).Ok());
  EXPECT_TRUE(file.Value()->Close().Ok());
  EXPECT_EQ(descriptorOf(path), -1);
  EXPECT_EQ(testing::ReadFileBytes(path), want);
}

// Run in a child process: appends past the file size limit, which the system refuses,
// and says whether the failure showed where it should and the file went when let go.
bool writePastTheSizeLimit(const std::string& path) {
  ::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the process.
  // The limit holds for the whole process, and an unprivileged one cannot raise its hard limit
  // again, hence the child.
  const rlimit limit{1000, 1000};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  {
    Result<std::unique_ptr<WritableFile>> file = OSFileSystem().CreateExclusive(path, newFileMode);
    if (!file.Ok()) return false;
    // Gathered, so the refusal comes with the close that writes out; then every call has it.
    if (!file.Value()->Append(bytesOf(std::string(2000, 'x'))).Ok()) return false;
    const std::string want = "write " + path + ": file too large";
    // 2000 bytes cannot fit under the limit of 1000. The message names the write, although it is
    // Close that returns it.
    if (file.Value()->Close().Message() != want) return false;
    if (file.Value()->Append(bytesOf("x")).Message() != want || file.Value()->Sync().Message() != want) return false;
  }
  // The block above has ended, so the handle has been let go by the time the path is looked up.
  return !std::filesystem::exists(path);
}

TEST(OSFileSystemTest, AFailedWriteLeavesNoFile) {
  const TempDir dir;
  const std::string path = dir.Path() + "/f";
  // Only the exit status comes back from the child, so the boolean is turned into 0 or 1 and any
  // other ending fails the test.
  EXPECT_EXIT(std::exit(writePastTheSizeLimit(path) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(OSFileSystemTest, Stat) {
  const TempDir dir;
  const std::string file = dir.Write("f", "12345");
  const std::string fifo = dir.Path() + "/fifo";
  // A FIFO is neither a regular file nor a directory, and opening one for reading could block
  // until a writer came; Stat must answer without that.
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
  // Device and inode together identify a file, so equal pairs show that `.` and the absolute path
  // reach the same directory.
  EXPECT_EQ(here.Value().device, cwd.Value().device);
  EXPECT_EQ(here.Value().inode, cwd.Value().inode);
  EXPECT_NE(here.Value().inode, regular.Value().inode);

  EXPECT_EQ(fs.Stat(dir.Path() + "/none").Err().Message(), "stat " + dir.Path() + "/none: no such file or directory");
  // A regular file used as a directory is told apart from a missing name: the first gives "not a
  // directory", the second "no such file or directory".
  EXPECT_EQ(fs.Stat(file + "/x").Err().Message(), "stat " + file + "/x: not a directory");
}

// A listing that vouches for the kinds it knows lets a queue's files be listed without a
// look at each; a link is whatever it leads to, so it is left to a look. What the open of a
// regular file saw is kept for its caller.
TEST(OSFileSystemTest, ListingKindsAndWhatAnOpenSaw) {
  const TempDir dir;
  const std::string file = dir.Write("f", "12345");
  ASSERT_EQ(::mkfifo((dir.Path() + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir.Path() + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("f", (dir.Path() + "/link").c_str()), 0);
  FileSystem& fs = OSFileSystem();

  Result<std::vector<DirectoryEntry>> entries = fs.ListDirectoryEntries(dir.Path());
  ASSERT_TRUE(entries.Ok());
  std::vector<std::string> seen;
  for (const DirectoryEntry& e : entries.Value())
    seen.push_back(e.name + ":" + std::to_string(static_cast<int>(e.kind)));
  std::sort(seen.begin(), seen.end());
  using Kind = DirectoryEntry::Kind;
  // Gives the expected entries the same name:number form as the listing. They must be written in
  // sorted order, where `f:` comes before `fifo:` because a colon sorts before a letter.
  const auto entry = [](const char* name, Kind kind) {
    return std::string(name) + ":" + std::to_string(static_cast<int>(kind));
  };
  // tmpfs and ext4 both tell the kinds; a file system that does not would give Unknown.
  EXPECT_EQ(seen, (std::vector<std::string>{entry("f", Kind::Regular), entry("fifo", Kind::Other),
                                            entry("link", Kind::Unknown), entry("sub", Kind::Directory)}));
  EXPECT_FALSE(fs.ListDirectoryEntries(dir.Path() + "/none").Ok());

  Result<std::unique_ptr<File>> opened = fs.OpenRegular(file);
  ASSERT_TRUE(opened.Ok());
  const FileInfo* saw = opened.Value()->OpenedInfo();
  ASSERT_NE(saw, nullptr);
  EXPECT_EQ(saw->size, 5);
  EXPECT_EQ(saw->inode, fs.Stat(file).Value().inode);
  // A plain Open keeps no such information, so callers have to allow for null.
  EXPECT_EQ(fs.Open(file).Value()->OpenedInfo(), nullptr);
  // Twice on the same device, the second without asking its file system again, and the
  // kernel's files still refused after an ordinary device was seen.
  EXPECT_TRUE(fs.OpenRegular(file).Ok());
  // Files under /proc report themselves as regular, so the mode alone would not lead to this
  // refusal.
  EXPECT_EQ(fs.OpenRegular("/proc/self/status").Err().Message(),
            "open /proc/self/status: a file of a kernel pseudo file system, not a regular file");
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
    // Resolved from /data, this goes to /data/sub, back to /data and then to the root, so `up`
    // must equal `/`.
    fs_.AddSymlink("/data/up", "sub/../..");
    fs_.AddSymlink("/loop", "/loop");
    fs_.SetWorkingDirectory("/l");
  }

  // Returns 0 after recording a failure, so a test carries on with its other paths. Two failed
  // lookups would compare equal, but the test has failed by then.
  uint64_t InodeOf(const std::string& path) {
    const Result<FileInfo> info = fs_.Stat(path);
    EXPECT_TRUE(info.Ok()) << path << ": " << info.Err().Message();
    return info.Ok() ? info.Value().inode : 0;
  }

  testing::MemFileSystem fs_;
};

TEST_F(MemFileSystemTest, PathsResolveAgainstTheWorkingDirectoryAndThroughLinks) {
  // The directory was set as /l but is reported with the link resolved.
  EXPECT_EQ(fs_.WorkingDirectory().Value(), "/data");
  const uint64_t data = InodeOf("/data");
  const uint64_t file = InodeOf("/data/f");
  EXPECT_NE(data, file);
  EXPECT_EQ(InodeOf("/"), InodeOf("up"));
  // The last path, for instance, goes from /l to /data, into sub, back to /data, and through
  // `self`, whose target `.` stays there.
  for (const char* path : {".", "/l", "/l/", "self", "/data/self/self", "sub/..", "/l/sub/../self"}) {
    EXPECT_EQ(InodeOf(path), data) << path;
  }
  for (const char* path : {"f", "./f", "/l/f", "self/f", "/data//sub/../f"}) {
    EXPECT_EQ(InodeOf(path), file) << path;
    Result<std::unique_ptr<File>> opened = fs_.Open(path);
    ASSERT_TRUE(opened.Ok()) << path;
    // The name is the path as the caller gave it, not the resolved one.
    EXPECT_EQ(opened.Value()->Name(), path);
  }
  const Result<FileInfo> info = fs_.Stat("f");
  EXPECT_TRUE(info.Value().regular);
  EXPECT_EQ(info.Value().size, 5);
  EXPECT_EQ(info.Value().device, fs_.Stat("/").Value().device);
  EXPECT_FALSE(fs_.Stat("sub").Value().regular);

  // Without a leading slash this means /data/l, which does not exist, although /l does.
  EXPECT_EQ(fs_.Stat("l").Err().Message(), "stat l: no such file or directory");
  EXPECT_EQ(fs_.Stat("f/x").Err().Message(), "stat f/x: not a directory");
  EXPECT_EQ(fs_.Open("/loop/x").Err().Message(), "open /loop/x: too many levels of symbolic links");
  // The handles opened in the loop have been destroyed, and the failed open must not be counted
  // either.
  EXPECT_EQ(fs_.OpenFiles(), 0);
}

TEST(MemFileSystemWriteTest, WriteSideAsTheSystemHasIt) {
  testing::MemFileSystem fs;
  fs.AddDirectory("/w");
  checkWriteSide(fs, "/w");
  EXPECT_EQ(fs.OpenFiles(), 0);
}

TEST(MemFileSystemWriteTest, EachStepFailsWhereInjected) {
  const struct {
    const char* label;
    WriteStep step;
    std::string want;
    // What /w/f holds afterwards: it is removed unless it was closed.
    std::optional<std::string> left;
  } cases[] = {
      {"create", WriteStep::Create, "create /w/f: input/output error", std::nullopt},
      {"append", WriteStep::Append, "write /w/f: input/output error", std::nullopt},
      {"sync", WriteStep::Sync, "sync /w/f: input/output error", std::nullopt},
      {"close", WriteStep::Close, "close /w/f: input/output error", std::nullopt},
      {"mkdir", WriteStep::MakeDirectory, "mkdir /w/d: input/output error", "bytes"},
      {"sync dir", WriteStep::SyncDirectory, "sync /w: input/output error", "bytes"},
      {"remove", WriteStep::Remove, "remove /w/other: input/output error", "bytes"},
      {"rename", WriteStep::Rename, "rename /w/f to /w/g: input/output error", "bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from a fresh file system, so neither an injected failure nor leftover files
    // reach the next one.
    testing::MemFileSystem fs;
    fs.AddFile("/w/other", "other");
    fs.FailWrites(c.step, EIO);
    // Every step in turn, until one fails: the one injected.
    const Error err = [&fs]() -> Error {
      // The handle belongs to this lambda, so it is destroyed before FileBytes looks at /w/f
      // below. That is why the first four cases expect no file and the later ones, where Close
      // succeeded, expect its bytes.
      Result<std::unique_ptr<WritableFile>> created = fs.CreateExclusive("/w/f", newFileMode);
      if (!created.Ok()) return created.Err();
      WritableFile& file = *created.Value();
      Error e = file.Append(bytesOf("bytes"));
      if (e.Ok()) e = file.Sync();
      if (e.Ok()) e = file.Close();
      if (!e.Ok()) {
        // The first failure sticks.
        EXPECT_EQ(file.Close().Message(), e.Message());
        EXPECT_EQ(file.Append(bytesOf("more")).Message(), e.Message());
        return e;
      }
      if (e.Ok()) e = fs.MakeDirectory("/w/d");
      if (e.Ok()) e = fs.SyncDirectory("/w");
      if (e.Ok()) e = fs.Remove("/w/other");
      if (e.Ok()) e = fs.Rename("/w/f", "/w/g");
      return e;
    }();
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(fs.FileBytes("/w/f"), c.left);
    EXPECT_EQ(fs.OpenFiles(), 0);
  }
}

TEST(MemFileSystemWriteTest, AFullDiskTakesWhatFitsThenFails) {
  testing::MemFileSystem fs;
  fs.AddDirectory("/w");
  // `abc` takes 3 of the 5 bytes; of `defg` only `de` fits, so the append fails with `abcde`
  // already in the file.
  fs.SetFreeSpace(5);
  {
    Result<std::unique_ptr<WritableFile>> created = fs.CreateExclusive("/w/f", newFileMode);
    ASSERT_TRUE(created.Ok());
    EXPECT_TRUE(created.Value()->Append(bytesOf("abc")).Ok());
    EXPECT_EQ(created.Value()->Append(bytesOf("defg")).Message(), "write /w/f: no space left on device");
    EXPECT_EQ(fs.FileBytes("/w/f"), "abcde");
    // Close repeats the earlier write error and does not count as a successful close, so the
    // partial file goes with its handle.
    EXPECT_EQ(created.Value()->Close().Message(), "write /w/f: no space left on device");
  }
  EXPECT_EQ(fs.FileBytes("/w/f"), std::nullopt);
}

TEST_F(MemFileSystemTest, ARemovedWorkingDirectoryIsGoneForRelativePaths) {
  // The link /l lies outside /data and stays, but its target is gone, so following it fails like a
  // missing name. Absolute paths such as `/` do not need the working directory and still resolve.
  fs_.RemoveAll("/data");
  EXPECT_EQ(fs_.WorkingDirectory().Err().Message(), "no such file or directory");
  EXPECT_EQ(fs_.Stat(".").Err().Message(), "stat .: no such file or directory");
  EXPECT_EQ(fs_.Open("f").Err().Message(), "open f: no such file or directory");
  EXPECT_EQ(fs_.Stat("/l").Err().Message(), "stat /l: no such file or directory");
  EXPECT_TRUE(fs_.Stat("/").Ok());
}

}  // namespace
}  // namespace kvd
