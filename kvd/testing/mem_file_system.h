// A file system held in memory, for tests of everything that reads or writes through
// FileSystem. It can hand out reads in small pieces, fail a read at a chosen offset, fail
// any step of writing and run out of space, and it counts the files still open so that
// tests can see each one closed. It has a working directory, against which relative paths
// resolve, and symbolic links, so that tests can name one directory two ways. Every change
// is stamped, which is what watches in a test environment wake on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvd/base/file_system.h"

namespace kvd::testing {

struct MemFileOptions {
  // Largest number of bytes one read hands out; 0 for no limit.
  size_t maxRead = 0;
  // When >= 0, a read that starts at this offset fails with read_errno.
  int64_t failReadAt = -1;
  int readErrno = 0;
  // Extents [offset, offset + length) that cannot be read, as blocks of a failing disk: a
  // read stops short of one, and a read that starts inside one fails with readErrno (EIO
  // when that is 0).
  std::vector<std::pair<int64_t, int64_t>> unreadable = {};
  // When non-zero, asking for the file's size or for its Stat fails with this error number.
  int statErrno = 0;
  // Zeros after the bytes given, held as a hole of a sparse file: they read as zeros and
  // take no memory, and DataFrom skips them.
  int64_t holeBytes = 0;
  // The permission bits; 0 for 0644.
  uint32_t mode = 0;
  int64_t blockSize = 4096;
};

// The steps of writing, each of which a test can make fail.
enum class WriteStep {
  Create,
  Append,
  Sync,
  Close,
  Rename,
  Remove,
  MakeDirectory,
  SyncDirectory,
  ChangeOwner,
};

// Paths are taken lexically: a relative one is joined to the working directory, the whole
// is cleaned with CleanPath, and then symbolic links are followed element by element. So
// "link/.." is the link's directory, not its target's parent as the system would have it.
// Files being written must not outlive the file system.
class MemFileSystem final : public FileSystem {
 public:
  // Holds the root directory, which is the working directory.
  MemFileSystem();

  // Adds a regular file (mode 0644), or replaces what `path` held with a new file, as a
  // rename over it would; directories missing above it are added too, as they are for the
  // other kinds.
  void AddFile(const std::string& path, std::string_view bytes, MemFileOptions options = {});
  // Opens like a directory does: reads fail with "is a directory".
  void AddDirectory(const std::string& path);
  // A FIFO: Stat and Info say it is no regular file, and reads find no writer (end of data).
  void AddFifo(const std::string& path);
  // A symbolic link to `target`, which, when relative, is taken from the link's directory.
  void AddSymlink(const std::string& path, const std::string& target);
  // Removes `path` and everything under it (the root itself stays), the working directory
  // included.
  void RemoveAll(const std::string& path);
  // Changes the file `path` in place, as a producer does: files open on it see the change.
  void AppendToFile(const std::string& path, std::string_view bytes);
  void TruncateFile(const std::string& path, size_t size);
  // Changes how the file `path` reads, in place, as a disk that begins to fail: files open
  // on it see the new options, but for the mode and block size, which they took at the open.
  void SetFileOptions(const std::string& path, MemFileOptions options);
  // Gives the file `existing` one more name, `path`, as a hard link does.
  void AddHardLink(const std::string& path, const std::string& existing);
  // What Stat tells of the file `path` from then on: its owner and group, and its wall
  // clock modification time, 0 (the epoch) unless set.
  void SetOwner(const std::string& path, uint32_t owner, uint32_t group);
  void SetModifiedTime(const std::string& path, int64_t nanosSinceEpoch);
  // The processes that hold the file `path` open, as other processes would. Openers reports
  // those it may look into (all, for root) and counts the others by user.
  void SetOpeners(const std::string& path, std::vector<int64_t> pids);
  // The user whose process runs over the file system, whom Openers looks as: only root's
  // processes, and the user's own, are looked into. Root (0) unless set.
  void SetUser(uint32_t user) { user_ = user; }
  // A process of `user`, holding nothing unless SetOpeners says so; a process no call
  // names so is the running user's.
  void AddProcess(int64_t pid, uint32_t user) { processes_[pid] = user; }
  // Whether other users' processes go unlisted, as a /proc mounted hidepid=invisible
  // leaves them out for all but root: Openers then says so and counts none of them.
  void SetUnlisted(bool unlisted) { unlisted_ = unlisted; }
  // The name Openers gives the user `user`; root is named "root", the others none.
  void SetUserName(uint32_t user, std::string name) { userNames_[user] = std::move(name); }
  // Runs `action` once, right after the next successful `step` on any path: another
  // process acting in the middle of a sequence of writes.
  void AfterWriteStep(WriteStep step, std::function<void()> action);
  // Runs `action` once, right before the next `step` (Create, Sync, Close, Rename or
  // SyncDirectory) on any path: another process acting in the last moment before it.
  void BeforeWriteStep(WriteStep step, std::function<void()> action);
  // The bytes of the regular file `path`, or nothing when there is none.
  std::optional<std::string> FileBytes(const std::string& path) const;

  // Where relative paths start from, with its symbolic links followed the way the system
  // keeps a working directory.
  void SetWorkingDirectory(const std::string& path);
  // The working directory as the system reports it: an error once it has been removed.
  Result<std::string> WorkingDirectory() const;

  Result<std::unique_ptr<File>> Open(const std::string& path) override;
  // All entries are on one device, each with an inode of its own; the modification time is
  // the entry's change stamp.
  Result<FileInfo> Stat(const std::string& path) override;
  Result<std::vector<std::string>> ListDirectory(const std::string& path) override;
  Result<std::string> RealPath(const std::string& path) override;
  Result<std::string> ReadLink(const std::string& path) override;

  // New files take `mode` less the umask (SetUmask). Bytes appended go straight to the file.
  Result<std::unique_ptr<WritableFile>> CreateExclusive(const std::string& path, uint32_t mode) override;
  // As on the system: locked while it is written, and without a name until Close unless
  // SetUnnamedTemporaries(false) says the file system cannot do that. The write log names
  // it as it will be named all the same.
  Result<std::unique_ptr<WritableFile>> CreateTemporary(const std::string& path, uint32_t mode) override;
  // Those that no lock is held on, a writer's own included.
  Error RemoveStaleTemporaries(const std::string& path) override;
  Error Rename(const std::string& from, const std::string& to) override;
  // Fails as Rename does, with the same faults, and with "file exists" when `to` is taken.
  Error RenameNoReplace(const std::string& from, const std::string& to) override;
  Error Remove(const std::string& path) override;
  Error MakeDirectory(const std::string& path) override;
  Error SyncDirectory(const std::string& path) override;
  // Succeeds for anyone, unless a fault says otherwise.
  Error ChangeOwner(const std::string& path, uint32_t owner, uint32_t group) override;
  // Fails with the faults of WriteStep::ChangeOwner too.
  Error ChangeMode(const std::string& path, uint32_t mode) override;
  Result<FileOpeners> Openers(const std::string& path) override;
  // A lock held elsewhere stands for one of another process: a test takes one and keeps it.
  Result<std::unique_ptr<FileLock>> Lock(const std::string& path) override;

  // Makes `step` fail with the system error `code` on `path` (for Rename, either name) and
  // on the temporary files made beside it (CreateTemporary), which stand for it until they
  // take its name, or on every path when it is empty, until the faults are cleared.
  void FailWrites(WriteStep step, int code, const std::string& path = "");
  void ClearWriteFaults() { faults_.clear(); }
  // Whether a file can be made without a name (CreateTemporary); true unless set.
  void SetUnnamedTemporaries(bool supported) { unnamedTemporaries_ = supported; }
  // The process's umask, which new files' modes lose; 022 unless set.
  void SetUmask(uint32_t mask) { umask_ = mask & 0777; }
  // How many more bytes files may grow by, in all; an append that does not fit writes what
  // does and fails with "no space left on device". Negative for no limit, as at first.
  void SetFreeSpace(int64_t bytes) { freeSpace_ = bytes; }
  // Every write step that succeeded, in order, as "<step> <path>" ("create /d/f", "sync
  // /d/f", "close /d/f", "rename /d/f to /d/g", "remove /d/f", "mkdir /d", "syncdir /d");
  // appends are left out.
  const std::vector<std::string>& WriteLog() const { return writeLog_; }

  // A number that changes whenever what `path` names changes: its content, or, for a
  // directory, the names in it; or the name comes to name another file, or none (0).
  uint64_t ChangeStamp(const std::string& path) const;

  // Files opened, for reading or writing, and not yet closed.
  int OpenFiles() const { return *openFiles_; }
  // Every successful open for reading so far.
  int Opens() const { return opens_; }
  // Every Stat so far, whatever its outcome.
  int Stats() const { return stats_; }
  // The bytes handed out by every read of every file so far.
  int64_t BytesRead() const { return *bytesRead_; }

 private:
  class Writable;
  class MemLock;
  enum class Kind {
    File,
    Directory,
    Symlink,
    Fifo
  };
  struct Entry {
    Kind kind = Kind::File;
    std::string bytes;  // a file's content, a link's target
    MemFileOptions options;
    uint64_t inode = 0;
    uint32_t mode = 0;
    uint64_t changed = 0;
    uint32_t owner = 0;
    uint32_t group = 0;
    int64_t modifiedTime = 0;
    std::vector<int64_t> openers = {};
    // The locks held on it (0 or 1).
    int locks = 0;
  };
  using EntryPtr = std::shared_ptr<Entry>;

  FileInfo infoOf(const EntryPtr& entry) const;
  // Runs the action waiting for `step`, if any, after it or before it.
  void afterStep(WriteStep step) { runAction(step, false); }
  void beforeStep(WriteStep step) { runAction(step, true); }
  void runAction(WriteStep step, bool before);
  Error rename(const std::string& from, const std::string& to, bool replace);
  EntryPtr add(const std::string& path, Kind kind, std::string_view bytes, MemFileOptions options, uint32_t mode);
  // The absolute, clean path of `path` without following any link.
  std::string absolute(std::string_view path) const;
  // The entry `path` names once every link on the way is followed, or the system error
  // for why there is none.
  Result<EntryPtr> find(const std::string& path, std::string* resolved = nullptr) const;
  // Where the name `path` lives: its directory's links followed, the last element as it
  // stands; the system error when that directory is not there.
  Result<std::string> place(const std::string& path) const;
  void touch(Entry* entry) { entry->changed = ++changes_; }
  // The names in the directory holding `at` changed.
  void touchDirectoryOf(const std::string& at);
  // The system error number a fault sets for `step` on `path`, or 0.
  int fault(WriteStep step, const std::string& path, const std::string& other = "") const;
  void grow(Entry* entry, std::string_view bytes);

  std::map<std::string, EntryPtr> entries_;
  std::string workingDirectory_ = "/";
  uint64_t nextInode_ = 1;
  uint64_t changes_ = 0;
  std::shared_ptr<int> openFiles_;
  std::shared_ptr<int64_t> bytesRead_;
  int opens_ = 0;
  int stats_ = 0;
  struct Fault {
    WriteStep step;
    int code;
    std::string path;
  };
  std::vector<Fault> faults_;
  int64_t freeSpace_ = -1;
  uint32_t umask_ = 022;
  bool unnamedTemporaries_ = true;
  std::vector<std::string> writeLog_;
  uint32_t user_ = 0;
  bool unlisted_ = false;
  std::map<int64_t, uint32_t> processes_;
  std::map<uint32_t, std::string> userNames_ = {{0, "root"}};
  struct StepAction {
    WriteStep step;
    bool before;
    std::function<void()> action;
  };
  std::vector<StepAction> stepActions_;
};

}  // namespace kvd::testing
