/*
 * Checks that a file is replaced as a whole or left as it was, by way of a temporary file beside
 * it that is synced, closed and renamed over it. The in-memory file system logs the write steps,
 * makes a chosen one fail or runs a hook around it, which settles order and cleanup. The tests on
 * the system's own file system then cover what depends on the kernel: modes, links, locks and
 * unnamed files. The last tests look for processes holding a file open, with forked children as
 * holders and, where another user is needed, as the one looking. Each test builds its own file
 * system or directory, so none relies on another having run.
 */
#include "kvd/base/atomic_file.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kvd/base/str_cat.h"
#include "kvd/testing/files.h"
#include "kvd/testing/mem_file_system.h"

namespace kvd {
namespace {

using testing::MemFileSystem;
using testing::WriteStep;

// The span points into `text` and owns nothing, so the characters must outlive the call that uses
// it. The string literals passed here last for the whole run, which also lets the lambdas below
// build their spans late.
std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// umask(2) can only be read by setting it, so the mask is set to 0 and put back at once. It
// belongs to the whole process: call this where no other thread is creating files.
uint32_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<uint32_t>(mask);
}

TEST(ReplaceFileAtomicallyTest, EachStepInOrderThenTheNewContent) {
  MemFileSystem fs;
  fs.AddFile("/d/pos", "old");
  ASSERT_TRUE(ReplaceFileAtomically(fs, "/d/pos", bytesOf("new content")).Ok());
  EXPECT_EQ(fs.FileBytes("/d/pos"), "new content");
  EXPECT_EQ(fs.ListDirectory("/d").Value(), std::vector<std::string>{"pos"});

  // One temporary name throughout, beside the file.
  const std::vector<std::string>& log = fs.WriteLog();
  // Five entries, though the content is written too: the log has no line for the append. The
  // assertion also guards the log[0] that follows.
  ASSERT_EQ(log.size(), 5u);
  // The name differs from run to run, so it is taken from the first entry by cutting the 7
  // characters of "create ", and the other entries are then compared in full against it.
  const std::string temp = log[0].substr(std::string_view("create ").size());
  EXPECT_TRUE(temp.starts_with("/d/pos.tmp-")) << temp;
  EXPECT_EQ(log, (std::vector<std::string>{"create " + temp, "sync " + temp, "close " + temp,
                                           "rename " + temp + " to /d/pos", "syncdir /d"}));

  // A file that was not there is made the same way.
  ASSERT_TRUE(ReplaceFileAtomically(fs, "/d/new", bytesOf("")).Ok());
  // Empty content is still a file: it exists with no bytes, rather than being skipped or refused.
  EXPECT_EQ(fs.FileBytes("/d/new"), "");
  EXPECT_EQ(fs.OpenFiles(), 0);
}

TEST(ReplaceFileAtomicallyTest, AFailedStepLeavesTheOldFileWholeAndNoTemporaryFile) {
  const struct {
    const char* label;
    WriteStep step;  // the step that fails
    // The generated part of the temporary name falls between prefix and suffix, so the message is
    // checked from both ends and the middle is left open.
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
    // Create fails with EACCES and the others with EIO, so the suffix also shows that the step's
    // own errno reaches the message. Both belong to ErrorCategory::System.
    fs.FailWrites(c.step, c.step == WriteStep::Create ? EACCES : EIO);
    const Error err = ReplaceFileAtomically(fs, "/d/pos", bytesOf("new content"));
    EXPECT_TRUE(err.Message().starts_with(c.wantPrefix)) << err.Message();
    EXPECT_TRUE(err.Message().ends_with(c.wantSuffix)) << err.Message();
    EXPECT_EQ(err.Category(), ErrorCategory::System);
    EXPECT_EQ(fs.FileBytes("/d/pos"), "old");
    EXPECT_EQ(fs.ListDirectory("/d").Value(), std::vector<std::string>{"pos"});
    // A failed step must close the temporary file as well as remove it; a leaked handle would show
    // up here as a count above 0.
    EXPECT_EQ(fs.OpenFiles(), 0);
  }
  {
    SCOPED_TRACE("disk full part way");
    MemFileSystem fs;
    fs.AddFile("/d/pos", "old");
    // "new content" is 11 bytes, so with room for 4 the append cannot finish. The partly written
    // temporary file has to go, and the old content must not have been touched.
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
    // The one step whose failure comes too late to keep the old file. A caller that gets this
    // error must not conclude that the old content is still there.
    fs.FailWrites(WriteStep::SyncDirectory, EIO);
    EXPECT_EQ(ReplaceFileAtomically(fs, "/d/pos", bytesOf("new")).Message(),
              "replace /d/pos: sync /d: input/output error");
    EXPECT_EQ(fs.FileBytes("/d/pos"), "new");
    EXPECT_EQ(fs.ListDirectory("/d").Value(), std::vector<std::string>{"pos"});
  }
}

// Everything a replacement of a file that a consumer owns takes care of.
ReplaceOptions carefulOptions() {
  ReplaceOptions options;
  // The file behind a link is replaced and the link stays; a rename onto the link's own name would
  // put a plain file in its place.
  options.followSymlink = true;
  // A rename gives the new file to one name only, and other hard links would go on showing the old
  // content.
  options.refuseHardLinks = true;
  // The temporary file belongs to whoever writes it, so keeping the owner takes a chown step of
  // its own, which can fail like the others.
  options.keepOwner = true;
  // Compares the file under its final name with what was written, after the rename.
  options.readBack = true;
  return options;
}

TEST(ReplaceFileAtomicallyTest, CarefulReplacementFailingAtEachStep) {
  const struct {
    const char* label;
    WriteStep step;
    // The messages name /e/pos although the call is given /d/pos: the link is resolved first, and
    // the temporary file is made beside the real file, which keeps the rename within one
    // directory.
    std::string wantPrefix;
  } cases[] = {
      {"create", WriteStep::Create, "replace /e/pos: create /e/pos.tmp-"},
      {"append", WriteStep::Append, "replace /e/pos: write /e/pos.tmp-"},
      {"sync", WriteStep::Sync, "replace /e/pos: sync /e/pos.tmp-"},
      {"close", WriteStep::Close, "replace /e/pos: close /e/pos.tmp-"},
      {"owner", WriteStep::ChangeOwner, "replace /e/pos: chown /e/pos.tmp-"},
      {"rename", WriteStep::Rename, "replace /e/pos: rename /e/pos.tmp-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MemFileSystem fs;
    fs.AddFile("/e/pos", "old");
    fs.SetOwner("/e/pos", 7, 8);
    fs.AddSymlink("/d/pos", "/e/pos");
    fs.FailWrites(c.step, EIO);
    const Error err = ReplaceFileAtomically(fs, "/d/pos", bytesOf("new"), carefulOptions());
    EXPECT_TRUE(err.Message().starts_with(c.wantPrefix)) << err.Message();
    EXPECT_EQ(fs.FileBytes("/e/pos"), "old");
    // /e is the directory to look in for leftovers, since the temporary file is made there and not
    // beside the link in /d.
    EXPECT_EQ(fs.ListDirectory("/e").Value(), std::vector<std::string>{"pos"});
    EXPECT_EQ(fs.OpenFiles(), 0);
  }
}

TEST(ReplaceFileAtomicallyTest, CarefulReplacementKeepsTheLinkTheOwnerAndTheModeAndReadsBack) {
  MemFileSystem fs;
  fs.AddFile("/e/pos", "old", {.mode = 0600});
  fs.SetOwner("/e/pos", 7, 8);
  fs.AddSymlink("/d/pos", "/e/pos");
  ASSERT_TRUE(ReplaceFileAtomically(fs, "/d/pos", bytesOf("new"), carefulOptions()).Ok());
  EXPECT_EQ(fs.FileBytes("/e/pos"), "new");
  // The link still resolves to /e/pos; had the rename hit the link itself, this would give /d/pos.
  EXPECT_EQ(fs.RealPath("/d/pos").Value(), "/e/pos");
  const FileInfo info = fs.Stat("/e/pos").Value();
  EXPECT_EQ(info.mode, 0600u);
  EXPECT_EQ(info.owner, 7u);
  EXPECT_EQ(info.group, 8u);
  EXPECT_EQ(fs.ListDirectory("/d").Value(), std::vector<std::string>{"pos"});
  // The directory synced is the one in which the rename took place, /e, not the one that holds the
  // link.
  EXPECT_EQ(fs.WriteLog().back(), "syncdir /e");

  // A missing file is made, through a link's directory as anywhere.
  ASSERT_TRUE(ReplaceFileAtomically(fs, "/d/other", bytesOf("made"), carefulOptions()).Ok());
  // With no earlier file there is no owner to keep and no hard link to refuse, so the careful
  // options must not turn absence into an error.
  EXPECT_EQ(fs.FileBytes("/d/other"), "made");
}

TEST(ReplaceFileAtomicallyTest, ALinkToNothingYetLeadsToTheFileMade) {
  MemFileSystem fs;
  fs.AddDirectory("/e");
  // A relative link is read from its own directory: /d and ../e/pos give /e/pos. The directory /e
  // exists, so only the file is missing.
  fs.AddSymlink("/d/pos", "../e/pos");
  ASSERT_TRUE(ReplaceFileAtomically(fs, "/d/pos", bytesOf("made"), carefulOptions()).Ok());
  EXPECT_EQ(fs.FileBytes("/e/pos"), "made");
  // The link's text is unchanged, still relative, so it was followed and not rewritten.
  EXPECT_EQ(fs.ReadLink("/d/pos").Value(), "../e/pos");
  EXPECT_EQ(ReplacementTarget(fs, "/d/pos").Value(), "/e/pos");

  // Links that lead back to themselves end as a lookup by the system does.
  fs.AddSymlink("/d/a", "b");
  // a leads to b and b to a, so following them never reaches a file. The lookup has to end with an
  // error instead of looping, and as no target was found the message keeps the name the caller
  // gave.
  fs.AddSymlink("/d/b", "a");
  EXPECT_EQ(ReplaceFileAtomically(fs, "/d/a", bytesOf("x"), carefulOptions()).Message(),
            "replace /d/a: realpath /d/a: too many levels of symbolic links");
  // A name that is neither a link nor an existing file is its own target.
  EXPECT_EQ(ReplacementTarget(fs, "/d/new").Value(), "/d/new");
}

TEST(ReplaceFileAtomicallyTest, CarefulReplacementRefusals) {
  {
    SCOPED_TRACE("hard links");
    MemFileSystem fs;
    fs.AddFile("/d/pos", "old");
    fs.AddHardLink("/d/pos2", "/d/pos");
    EXPECT_EQ(ReplaceFileAtomically(fs, "/d/pos", bytesOf("new"), carefulOptions()).Message(),
              "replace /d/pos: /d/pos has 2 names (hard links), which a replacement would part");
    EXPECT_EQ(fs.FileBytes("/d/pos"), "old");
    // An empty log shows that the refusal comes before the first write step, so there is nothing
    // to clean up.
    EXPECT_TRUE(fs.WriteLog().empty());
  }
  {
    SCOPED_TRACE("a change seen just before the rename");
    MemFileSystem fs;
    fs.AddFile("/d/pos", "old");
    ReplaceOptions options = carefulOptions();
    // The hook's error stops the replacement when the temporary file is already complete. It comes
    // back behind the usual "replace /d/pos: " prefix, and the file is removed as after a failed
    // step.
    options.beforeRename = [] { return Error::New(ErrorCategory::Data, "changed"); };
    EXPECT_EQ(ReplaceFileAtomically(fs, "/d/pos", bytesOf("new"), options).Message(), "replace /d/pos: changed");
    EXPECT_EQ(fs.FileBytes("/d/pos"), "old");
    EXPECT_EQ(fs.ListDirectory("/d").Value(), std::vector<std::string>{"pos"});
  }
  {
    // Another writer renaming its own file in right after: the read-back sees it.
    SCOPED_TRACE("read back");
    MemFileSystem fs;
    fs.AddFile("/d/pos", "old");
    // The hook runs between the rename and the read-back, so the read finds "theirs" where "new"
    // was written. Every step has succeeded by then, and only the comparison can tell.
    fs.AfterWriteStep(WriteStep::Rename, [&fs] { fs.AddFile("/d/pos", "theirs"); });
    EXPECT_EQ(ReplaceFileAtomically(fs, "/d/pos", bytesOf("new"), carefulOptions()).Message(),
              "replace /d/pos: read back /d/pos: it holds other bytes than were written");
  }
}

TEST(ReplaceFileAtomicallyTest, OnTheSystemsFileSystem) {
  const testing::TempDir dir;
  const std::string path = dir.Write("pos", "old");
  // Sets the mode outright, because the mode a file is created with depends on the umask of the
  // run.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(ReplaceFileAtomically(OSFileSystem(), path, bytesOf("new")).Ok());
  EXPECT_EQ(testing::ReadFileBytes(path), "new");
  // The permission bits stay the consumer's.
  EXPECT_EQ(OSFileSystem().Stat(path).Value().mode, 0640u);

  // A directory in the way: nothing is replaced and nothing is left beside it.
  const std::string sub = dir.Path() + "/sub";
  // The system refuses to rename a file over a directory, so this fails at the last step before
  // the replacement, with the temporary file already written and due for removal.
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  const Error err = ReplaceFileAtomically(OSFileSystem(), sub, bytesOf("new"));
  EXPECT_TRUE(err.Message().ends_with(" to " + sub + ": is a directory")) << err.Message();
  std::vector<std::string> names = OSFileSystem().ListDirectory(dir.Path()).Value();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"pos", "sub"}));

  // Careful: through a link, keeping the mode whatever the umask, refusing a second name.
  const std::string link = dir.Path() + "/link";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  // Under a umask of 027 a file created with 0604 would come out as 0600. Expecting exactly 0604
  // below therefore shows that the mode is not left to creation alone.
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  ASSERT_TRUE(ReplaceFileAtomically(OSFileSystem(), link, bytesOf("newer"), carefulOptions()).Ok());
  EXPECT_EQ(testing::ReadFileBytes(path), "newer");
  EXPECT_EQ(OSFileSystem().Stat(path).Value().mode, 0604u);
  // Both sides are resolved, since the temporary directory may itself be reached through a link.
  EXPECT_EQ(OSFileSystem().RealPath(link).Value(), OSFileSystem().RealPath(path).Value());
  const std::string dangling = dir.Path() + "/dangling";
  // Relative to the link's directory, this leads into the `sub` made above, where no file called
  // `made` exists yet.
  ASSERT_EQ(::symlink("sub/made", dangling.c_str()), 0);
  ASSERT_TRUE(ReplaceFileAtomically(OSFileSystem(), dangling, bytesOf("made"), carefulOptions()).Ok());
  EXPECT_EQ(testing::ReadFileBytes(sub + "/made"), "made");
  EXPECT_EQ(OSFileSystem().ReadLink(dangling).Value(), "sub/made");
  const std::string second = dir.Path() + "/second";
  ASSERT_EQ(::link(path.c_str(), second.c_str()), 0);
  EXPECT_TRUE(ReplaceFileAtomically(OSFileSystem(), path, bytesOf("x"), carefulOptions())
                  .Message()
                  .ends_with("has 2 names (hard links), which a replacement would part"));
  // Read through the other name, the file still has the content of the last replacement that was
  // allowed.
  EXPECT_EQ(testing::ReadFileBytes(second), "newer");
}

// A writer killed before its rename must not leave its file for good: while written the
// file has no name where the file system allows, and every writer removes the strays of
// its own naming beside its file, but none that a live writer holds.
TEST(TemporaryFilesTest, NoNameWhileWrittenAndStrayOnesRemoved) {
  const struct {
    const char* label;
    // Lets the three ways of writing a file run through the same checks; each must leave "new" in
    // /d/f.
    std::function<Error(FileSystem&)> write;
  } writers[] = {
      {"replace", [](FileSystem& fs) { return ReplaceFileAtomically(fs, "/d/f", bytesOf("new")); }},
      {"replace for readers",
       [](FileSystem& fs) {
         return ReplaceFileForReaders(fs, "/d/f", [](WritableFile& file) { return file.Append(bytesOf("new")); });
       }},
      {"create",
       [](FileSystem& fs) {
         return CreateFileAtomically(fs, "/d/f", 0644, [](WritableFile& file) { return file.Append(bytesOf("new")); });
       }},
  };
  // Three names the sweep must spare: one with an X where the stray has its last digit, one of the
  // right form that is locked below, and one that belongs to the file g. They are listed in sorted
  // order, which the comparisons and set_difference below rely on.
  const std::vector<std::string> kept = {"f.tmp-0123456789abcdeX", "f.tmp-fedcba9876543210", "g.tmp-0123456789abcdef"};
  for (const auto& w : writers) {
    for (const bool unnamed : {true, false}) {
      SCOPED_TRACE(std::string(w.label) + (unnamed ? "" : ", without unnamed files"));
      MemFileSystem fs;
      fs.SetUnnamedTemporaries(unnamed);
      // Right form, right file and no lock held: the one name here that counts as a stray.
      fs.AddFile("/d/f.tmp-0123456789abcdef", "left by a writer killed");
      for (const std::string& name : kept) fs.AddFile("/d/" + name, "not ours, or in use");
      // A writer in another process, alive.
      const std::unique_ptr<FileLock> inUse = fs.Lock("/d/f.tmp-fedcba9876543210").Value();
      std::vector<std::string> whileWritten;
      // Just before the close the content is written but the rename has not happened, which is the
      // moment at which a killed writer would leave something behind. The lambda fills
      // whileWritten by reference for the checks after the write.
      fs.BeforeWriteStep(WriteStep::Close, [&] {
        whileWritten = fs.ListDirectory("/d").Value();
        std::sort(whileWritten.begin(), whileWritten.end());
      });
      ASSERT_TRUE(w.write(fs).Ok());
      EXPECT_EQ(fs.FileBytes("/d/f"), "new");
      std::vector<std::string> after = fs.ListDirectory("/d").Value();
      std::sort(after.begin(), after.end());
      std::vector<std::string> want = kept;
      // "f" is a prefix of the names after it and so sorts first, which keeps `want` in order.
      want.insert(want.begin(), "f");
      EXPECT_EQ(after, want);
      if (unnamed) {
        // An unnamed file adds nothing to the listing. The stray is missing from it too, so the
        // sweep has run before the close.
        EXPECT_EQ(whileWritten, kept);
      } else {
        std::vector<std::string> named;
        std::set_difference(whileWritten.begin(), whileWritten.end(), kept.begin(), kept.end(),
                            std::back_inserter(named));
        // Exactly one extra name: the writer's own. A stray not yet swept would make it two.
        ASSERT_EQ(named.size(), 1u);
        EXPECT_TRUE(IsTemporaryNameOf(named[0], "f")) << named[0];
      }
    }
  }
}

TEST(TemporaryFilesTest, OnTheSystemsFileSystem) {
  const testing::TempDir dir;
  FileSystem& fs = OSFileSystem();
  const std::string path = dir.Path() + "/pos";
  const std::string stray = dir.Write("pos.tmp-0123456789abcdef", "left by a writer killed");
  const std::string inUse = dir.Write("pos.tmp-fedcba9876543210", "another writer's");
  // Held by a writer as CreateTemporary holds it: a lock of its own open file.
  const int held = ::open(inUse.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // A flock lock belongs to the open file, not to the process, so the writer's attempt through
  // another descriptor conflicts with this one even though both are in the test program. A
  // separate process is not needed.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  ASSERT_TRUE(ReplaceFileAtomically(fs, path, bytesOf("new")).Ok());
  std::vector<std::string> names = fs.ListDirectory(dir.Path()).Value();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"pos", "pos.tmp-fedcba9876543210"}));

  // Written, the file has no name until closed, where the file system allows.
  const int probe = ::open(dir.Path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  // The open fails where the file system has no unnamed files. The number in `probe` is kept after
  // the close, since its sign decides what is expected below.
  if (probe >= 0) ::close(probe);
  Result<std::unique_ptr<WritableFile>> created = fs.CreateTemporary(path, 0640);
  ASSERT_TRUE(created.Ok()) << created.Err().Message();
  ASSERT_TRUE(created.Value()->Append(bytesOf("whole")).Ok());
  // With unnamed files the name is already chosen but leads nowhere yet, so Stat must fail exactly
  // when the probe succeeded.
  EXPECT_EQ(fs.Stat(created.Value()->Name()).Ok(), probe < 0);
  // Another writer's sweep leaves it alone, named or not.
  ASSERT_TRUE(fs.RemoveStaleTemporaries(path).Ok());
  // The close gives the file its name, in both cases, so the checks below can reach it by path.
  // The sweep after it must still spare the file, as its writer object is alive.
  ASSERT_TRUE(created.Value()->Close().Ok());
  ASSERT_TRUE(fs.RemoveStaleTemporaries(path).Ok());
  EXPECT_EQ(testing::ReadFileBytes(created.Value()->Name()), "whole");
  // CreateTemporary applies the umask as any creation does: 0640 stays 0640 under 022 and becomes
  // 0600 under 077.
  EXPECT_EQ(fs.Stat(created.Value()->Name()).Value().mode, 0640u & ~currentUmask());
  // Once its writer lets it go unrenamed, it is a stray.
  const std::string name = created.Value()->Name();
  // The name is copied first, because the object that supplies it is destroyed here.
  created.Value().reset();
  ASSERT_TRUE(fs.RemoveStaleTemporaries(path).Ok());
  EXPECT_FALSE(fs.Stat(name).Ok());
  // The descriptor locked at the start is still open, so this file outlasts every sweep in the
  // test.
  EXPECT_TRUE(fs.Stat(inUse).Ok());
  ::close(held);
}

// A child that holds `path` open on a descriptor until killed, as `user` when one is given.
pid_t holdOpen(const std::string& path, std::optional<uid_t> user = std::nullopt) {
  // The child reports over this pipe with one byte, "y" once the file is open or "n" if it could
  // not be. The parent waits for it, so a pid returned here is already holding the file and the
  // caller needs no sleep.
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    // Dropping root leaves a process undumpable, which hides it from its new user too.
    const bool dropped = !user || (::setgroups(0, nullptr) == 0 && ::setresgid(*user, *user, *user) == 0 &&
                                   ::setresuid(*user, *user, *user) == 0 && ::prctl(PR_SET_DUMPABLE, 1) == 0);
    // Groups are dropped before the user id, since a process that is no longer root may not change
    // them. With no user given `dropped` is true at once and the child stays as it is.
    const int fd = dropped ? ::open(path.c_str(), O_RDONLY) : -1;
    (void)!::write(ready[1], fd >= 0 ? "y" : "n", 1);
    ::pause();
    ::_exit(0);
  }
  char c = 'n';
  const bool held = child > 0 && ::read(ready[0], &c, 1) == 1 && c == 'y';
  ::close(ready[0]);
  ::close(ready[1]);
  // A child that answered "n" is still waiting in pause, so it is killed and reaped here; the
  // caller gets -1 and has nothing to end.
  if (child > 0 && !held) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  return held ? child : -1;
}

// The child never leaves pause by itself, hence the kill. Waiting for it both reaps it and makes
// sure its descriptors are closed, so a lookup made next no longer finds it.
void endChild(pid_t child) {
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(OpenersTest, FindsAProcessHoldingTheFileOpen) {
  const testing::TempDir dir;
  const std::string path = dir.Write("pos", "old");
  const FileOpeners none = OSFileSystem().Openers(path).Value();
  EXPECT_EQ(none.pids, std::vector<int64_t>{});
  EXPECT_EQ(none.viewer, ::geteuid());
  const pid_t child = holdOpen(path);
  ASSERT_GT(child, 0);
  EXPECT_EQ(OSFileSystem().Openers(path).Value().pids, std::vector<int64_t>{child});
  endChild(child);
  EXPECT_EQ(OSFileSystem().Openers(path).Value().pids, std::vector<int64_t>{});
  // A missing file is an error, not a file that nobody has open.
  EXPECT_FALSE(OSFileSystem().Openers(dir.Path() + "/missing").Ok());
}

// What Openers finds for `path` in a child of the test run as `user`, in few words, over a
// /proc of its own mounted with `procOptions` when they are not empty: "skip: why" when
// that cannot be had.
std::string openersAs(uid_t user, const std::string& path, const std::string& procOptions) {
  int answer[2];
  if (::pipe(answer) != 0) return "skip: no pipe";
  // Neither giving up root nor moving to another mount namespace can be undone in the test
  // process, so both happen in a child that sends its answer back as text.
  const pid_t looker = ::fork();
  if (looker < 0) return "skip: no fork";
  if (looker == 0) {
    // `text` is set to the reason for failure before each attempt, so whichever step fails, the
    // right words are already there to send.
    std::string text = "skip: cannot mount a /proc of its own";
    // Empty options use the /proc already mounted. Otherwise the mounts are made private before
    // the new /proc goes over the old one, so that it does not spread to the rest of the system.
    // This needs root and so comes before the change of user.
    if (procOptions.empty() ||
        (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("proc", "/proc", "proc", 0, procOptions.c_str()) == 0)) {
      // Has no "skip: " in front, so failing here fails the test instead of passing it over.
      text = "cannot drop root";
      if (::setgroups(0, nullptr) == 0 && ::setresgid(user, user, user) == 0 && ::setresuid(user, user, user) == 0) {
        const Result<FileOpeners> openers = OSFileSystem().Openers(path);
        text = openers.Ok()
                   ? StrCat("viewer ", openers.Value().viewer, openers.Value().unlisted ? ", unlisted" : "", ", pids")
                   : openers.Err().Message();
        // A full answer reads like "viewer 65534, pids 4242, hidden of root: 2 or more", where
        // 4242 stands for the pid of the holder run by the same user.
        if (openers.Ok()) {
          for (const int64_t pid : openers.Value().pids) StrAppend(&text, " ", pid);
          for (const FileOpeners::Hidden& h : openers.Value().hidden) {
            // Root's count is all the test can be sure of: the test program and the holder.
            if (h.user == 0) StrAppend(&text, ", hidden of ", h.name, ": ", h.processes >= 2 ? "2 or more" : "fewer");
          }
        }
      }
    }
    (void)!::write(answer[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(answer[1]);
  std::string got;
  char buffer[256];
  // Reads until end of file, which comes only because the parent has closed its own write end.
  // Reading before waiting also means the child cannot block on a full pipe.
  for (ssize_t n; (n = ::read(answer[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
  ::close(answer[0]);
  ::waitpid(looker, nullptr, 0);
  return got;
}

// An unprivileged user sees its own processes holding the file, and counts root's, among
// them one that holds it too; under a /proc that does not even list them, it says so.
TEST(OpenersTest, TellsOfTheProcessesItMayNotLookInto) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run processes as another user";
  constexpr uid_t nobody = 65534;
  const testing::TempDir dir;
  const std::string path = dir.Write("pos", "old");
  // The other user needs search permission on the directory to reach the file by its path.
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  const pid_t rootHolder = holdOpen(path);
  const pid_t ownHolder = holdOpen(path, nobody);
  ASSERT_GT(rootHolder, 0);
  ASSERT_GT(ownHolder, 0);
  // Only the holder run by the same user appears by pid. The one run by root has the file open as
  // well, but can only be counted.
  const std::string pids = StrCat("viewer ", nobody, ", pids ", ownHolder);
  const struct {
    const char* procOptions;
    // The group id given in the last case is the one openersAs switches to, so that looker may
    // list every process again. Without it, hidepid=invisible leaves no hidden processes to count,
    // and ", unlisted" says so instead.
    std::string want;
  } cases[] = {
      {"", pids + ", hidden of root: 2 or more"},
      // Not even a process's stat, but its owner.
      {"hidepid=noaccess", pids + ", hidden of root: 2 or more"},
      {"hidepid=invisible", StrCat("viewer ", nobody, ", unlisted, pids ", ownHolder)},
      // Its group may list them all.
      {"hidepid=invisible,gid=65534", pids + ", hidden of root: 2 or more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.procOptions);
    const std::string got = openersAs(nobody, path, c.procOptions);
    // A system that does not allow the mount, or does not know the option, leaves that case
    // untried and goes on to the next. The 6 characters cut off are "skip: ".
    if (got.starts_with("skip: ")) {
      std::cout << "not tried: " << got.substr(6) << " (" << c.procOptions << ")\n";
      continue;
    }
    EXPECT_EQ(got, c.want);
  }
  endChild(rootHolder);
  endChild(ownHolder);
}

}  // namespace
}  // namespace kvd
