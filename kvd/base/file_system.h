// What the library reads and writes through: byte sources, open files, files being written
// and the file systems that make them. The operating system's file system and an in-memory
// one implement these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvd/base/error.h"
#include "kvd/base/result.h"

namespace kvd {

// What a file system tells about a file without opening it.
struct FileInfo {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  // A regular file: not a directory, FIFO, device or socket.
  bool regular = false;
  bool directory = false;
  // The permission bits (0644 and the like).
  uint32_t mode = 0;
  // When the content last changed, in nanoseconds on the file system's clock; for seeing
  // that a file changed, never for telling the time.
  int64_t modifiedNanos = 0;
  // When the content last changed, in nanoseconds since the Unix epoch by the system's wall
  // clock (st_mtim): for judging how long ago a file was written.
  int64_t modifiedTime = 0;
  // The names the file has (hard links).
  uint64_t links = 1;
  uint32_t owner = 0;
  uint32_t group = 0;
  // The unit in which the system reads the file, and in which a read fails on a disk that
  // cannot read a block (st_blksize).
  int64_t blockSize = 4096;
};

// A name in a directory, and what the listing tells of what it names.
struct DirectoryEntry {
  enum class Kind {
    Regular,
    Directory,
    Other,
    Unknown,
  };
  std::string name;
  Kind kind = Kind::Unknown;
};

struct ReadOutcome {
  size_t n = 0;
  Error err;
};

// Anything with one sequential read operation.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Places between 0 and buf.size() bytes at the front of `buf` and says how many. At the
  // end of the data it returns 0 bytes and errEOF.
  virtual ReadOutcome Read(std::span<uint8_t> buf) = 0;
};

enum class Whence {
  Start,
  Current
};

// An open file. It is closed exactly once: by Close, or else when it is destroyed.
class File : public ByteSource {
 public:
  // Moves the read position and returns the new one.
  virtual Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
  // The file's size as the file system reports it.
  virtual Result<int64_t> Size() = 0;
  // The path the file was opened under.
  virtual const std::string& Name() const = 0;
  // Closes the file; later calls do nothing and report nothing.
  virtual Error Close() = 0;
  // What the file system tells about the open file itself, whatever its name names now.
  virtual Result<FileInfo> Info() = 0;
  // What the file system told about the file as it was opened, when the open looked at it
  // (FileSystem::OpenRegular does): its size and identity then, without asking again.
  // Null when the open did not look.
  virtual const FileInfo* OpenedInfo() const { return nullptr; }
  // The first offset at or after `offset` where the file may hold bytes other than the
  // zeros of a hole (a sparse file's unwritten space), or its size when only a hole is
  // left there. Leaves the read position where it was. Without a way to tell, `offset`.
  virtual Result<int64_t> DataFrom(int64_t offset) { return offset; }
};

// A file being written, made new by FileSystem::CreateExclusive. Bytes may be gathered in
// memory until Sync or Close, so a failed write can surface at either. A file that goes
// without a successful Close is closed and removed: bytes written halfway must never pass
// for a whole file, and a caller that gives up, or fails, need only let it go.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Adds bytes at the end. After a failure every further call fails with the same error.
  virtual Error Append(std::span<const uint8_t> bytes) = 0;
  // Writes out what is gathered and flushes the file's data to disk. Its name reaches the
  // disk only with FileSystem::SyncDirectory.
  virtual Error Sync() = 0;
  // Writes out what is gathered and closes the file, which from then on stays; some file
  // systems report a failed write-back only here. Later calls return what the first did.
  virtual Error Close() = 0;
  // The path the file was created under.
  virtual const std::string& Name() const = 0;
  // The bytes appended so far.
  virtual int64_t Size() const = 0;
};

// An advisory lock on a file or directory, held until it goes, or until the process ends
// however it ends, the system releasing it then: a crash cannot leave one behind.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

// Who holds a file open, as one process can see it. The system lets a process look into
// the open files of another only when both run as the same user, or the looker is
// privileged (root, CAP_SYS_PTRACE); the others' owners it may still see.
struct FileOpeners {
  // Processes whose open files could not be looked into, all of one user: any of them may
  // hold the file unseen.
  struct Hidden {
    uint32_t user = 0;
    // The user's name, empty when the system has none for it.
    std::string name;
    int64_t processes = 0;
  };
  // Those seen holding the file open or mapped, in increasing order.
  std::vector<int64_t> pids;
  // In increasing order of user. Kernel threads, zombies and processes that have ended hold
  // no file and are left out.
  std::vector<Hidden> hidden;
  // Whether the system leaves other users' processes out of what this process may list
  // (a /proc mounted hidepid=invisible), so that not even their number is known.
  bool unlisted = false;
  // The user the processes were looked at as (this process's effective user ID), which the
  // owner of the file may or may not be.
  uint32_t viewer = 0;
};

// The permission bits a new file asks for, less the process's umask, as the system's own
// tools make files.
inline constexpr uint32_t newFileMode = 0666;

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Opens `path` for reading; never creates or truncates anything.
  virtual Result<std::unique_ptr<File>> Open(const std::string& path) = 0;
  // Opens `path` for reading only when it is a regular file that holds its data, without
  // ever waiting: a FIFO, a device, a socket, a directory or a file of a kernel pseudo
  // file system (/proc, /sys) is refused at once with "open <path>: <why>". Reading it
  // leaves its access time alone where the system allows. For inputs that are checked, so
  // that a name in a spool directory cannot make the check hang.
  virtual Result<std::unique_ptr<File>> OpenRegular(const std::string& path);
  // Describes the file `path` names, following symbolic links.
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  // The names in the directory `path`, without "." and "..", in no particular order.
  virtual Result<std::vector<std::string>> ListDirectory(const std::string& path) = 0;
  // The same, each with what kind of file it names where the listing itself tells
  // (DirectoryEntry::Kind::Unknown where it does not: a symbolic link, or a file system
  // that does not say), so that a caller looking for regular files examines only those
  // the listing cannot vouch for.
  virtual Result<std::vector<DirectoryEntry>> ListDirectoryEntries(const std::string& path);
  // The absolute path of what `path` names, with every symbolic link on the way resolved.
  virtual Result<std::string> RealPath(const std::string& path) = 0;
  // What the symbolic link `path` holds, as it was written (relative to the link's
  // directory unless it starts with a slash): "readlink <path>: invalid argument" when
  // `path` is no link. A file system without links finds none.
  virtual Result<std::string> ReadLink(const std::string& path);

  // The write side. A file system that only reads need not have one: each of these then
  // fails with "<op> <path>: read-only file system".

  // Creates `path` as a new, empty file with the permission bits `mode` and opens it for
  // writing. When anything has that name, a dangling symbolic link included, it fails with
  // "create <path>: file exists" and leaves it alone.
  virtual Result<std::unique_ptr<WritableFile>> CreateExclusive(const std::string& path, uint32_t mode);
  // Creates a new file, as CreateExclusive does, for content that gets its real name by a
  // rename once it is whole, with a name of its own beside `path` ("<path>.tmp-" and 16
  // random hex digits, TemporaryName) that keeps two writers apart and never passes for a
  // queue file's. Where the file system allows, the file has no name while it is written
  // and takes that one at Close, so that a process killed before cannot leave it behind;
  // elsewhere it has the name from the start. The operating system's file system removes a
  // named one should a signal end the process before it is renamed or removed
  // (signal_cleanup.h), and holds its lock (Lock) until the WritableFile goes, which keeps
  // RemoveStaleTemporaries off it.
  virtual Result<std::unique_ptr<WritableFile>> CreateTemporary(const std::string& path, uint32_t mode);
  // Removes the files beside `path` with names of CreateTemporary's exact pattern for it
  // that no writer holds: those of writers that died before renaming or removing them, as
  // after SIGKILL. A file system without temporary files has none.
  virtual Error RemoveStaleTemporaries(const std::string& path);
  // Gives `from` the name `to` in one step that a crash cannot split, replacing the file
  // that had it. Rename only a closed file: an open one still removes itself by its old
  // name when it goes unclosed.
  virtual Error Rename(const std::string& from, const std::string& to);
  // Gives `from` the name `to` in one step, only when nothing has that name: "rename <from>
  // to <to>: file exists" otherwise, leaving both alone.
  virtual Error RenameNoReplace(const std::string& from, const std::string& to);
  // Removes the name `path`, which is not a directory.
  virtual Error Remove(const std::string& path);
  // Creates the directory `path`; its parent must exist. "mkdir <path>: file exists" when
  // anything has the name.
  virtual Error MakeDirectory(const std::string& path);
  // Flushes the directory `path` to disk, so that the names just created, renamed or
  // removed in it are found there after a crash.
  virtual Error SyncDirectory(const std::string& path);
  // Gives the file `path` (not a symbolic link) the owner and group; "chown <path>: <why>".
  // Only the privileged may give a file away.
  virtual Error ChangeOwner(const std::string& path, uint32_t owner, uint32_t group);
  // Gives the file `path` the permission bits `mode`, whatever the umask; "chmod <path>: <why>".
  virtual Error ChangeMode(const std::string& path, uint32_t mode);

  // Takes an exclusive advisory lock (flock) on the file or directory `path`, which must
  // exist, without waiting: "lock <path>: resource temporarily unavailable" (EWOULDBLOCK)
  // while another holds it, in this process or any other. It keeps out only those that
  // take the same lock.
  virtual Result<std::unique_ptr<FileLock>> Lock(const std::string& path);

  // The processes, other than this one, that hold the file `path` names open or mapped, as
  // far as this process may look into them, and how many it may not, by user: a process of
  // another user is seen only by the privileged. A file system that cannot tell finds none
  // and hides none.
  virtual Result<FileOpeners> Openers(const std::string& path);
};

// The operating system's file system: plain read-only opens, new files created exclusively
// and written through a buffer, errors that read "<op> <path>: <description>".
FileSystem& OSFileSystem();

// Nothing when `info` describes a regular file and `what` is empty; else why the file at
// `path` is refused: "open <path>: is a directory", "open <path>: a FIFO, not a regular
// file" with `what` "a FIFO", or "open <path>: not a regular file".
Error RefuseUnlessRegular(const std::string& path, const FileInfo& info, std::string_view what = "");

// A new name for a temporary file beside `path`: "<path>.tmp-" and 16 random hex digits.
std::string TemporaryName(const std::string& path);
// Whether `name` is one that TemporaryName gives a file named `base` in the same directory.
bool IsTemporaryNameOf(std::string_view name, std::string_view base);

// What a failed rename names in its message, "<from> to <to>", so that every file system
// words it alike.
std::string RenamePair(const std::string& from, const std::string& to);

}  // namespace kvd
