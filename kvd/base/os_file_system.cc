#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "kvd/base/file_system.h"
#include "kvd/base/path.h"
#include "kvd/base/signal_cleanup.h"
#include "kvd/base/str_cat.h"

namespace kvd {
namespace {

int64_t modifiedNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + static_cast<int64_t>(st.st_mtim.tv_nsec);
}

FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  info.size = static_cast<int64_t>(st.st_size);
  info.regular = S_ISREG(st.st_mode);
  info.directory = S_ISDIR(st.st_mode);
  info.mode = static_cast<uint32_t>(st.st_mode & 07777);
  info.modifiedNanos = modifiedNanos(st);
  info.modifiedTime = info.modifiedNanos;
  info.links = static_cast<uint64_t>(st.st_nlink);
  info.owner = static_cast<uint32_t>(st.st_uid);
  info.group = static_cast<uint32_t>(st.st_gid);
  if (st.st_blksize > 0) info.blockSize = static_cast<int64_t>(st.st_blksize);
  return info;
}

class OSFile final : public File {
 public:
  OSFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~OSFile() override { (void)Close(); }
  OSFile(const OSFile&) = delete;
  OSFile& operator=(const OSFile&) = delete;

  ReadOutcome Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return {static_cast<size_t>(n), Error()};
      if (n == 0) return {0, errEOF};
      if (errno != EINTR) return {0, Error::PathError("read", name_, errno)};
    }
  }

  Result<int64_t> Seek(int64_t offset, Whence whence) override {
    const off_t pos = ::lseek(fd_, offset, whence == Whence::Start ? SEEK_SET : SEEK_CUR);
    if (pos < 0) return Error::PathError("seek", name_, errno);
    return static_cast<int64_t>(pos);
  }

  Result<int64_t> Size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return Error::PathError("stat", name_, errno);
    return static_cast<int64_t>(st.st_size);
  }

  Result<FileInfo> Info() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return Error::PathError("stat", name_, errno);
    return infoOf(st);
  }

  const FileInfo* OpenedInfo() const override { return opened_ ? &*opened_ : nullptr; }
  void SetOpenedInfo(const FileInfo& info) { opened_ = info; }

  Result<int64_t> DataFrom(int64_t offset) override {
    const off_t here = ::lseek(fd_, 0, SEEK_CUR);
    if (here < 0) return Error::PathError("seek", name_, errno);
    const off_t data = ::lseek(fd_, offset, SEEK_DATA);
    const int code = errno;
    if (::lseek(fd_, here, SEEK_SET) < 0) return Error::PathError("seek", name_, errno);
    if (data >= 0) return static_cast<int64_t>(data);
    // ENXIO: nothing but a hole from there to the end. A file system that cannot tell
    // holes says EINVAL or treats the whole file as data.
    if (code == ENXIO) return Size();
    if (code == EINVAL || code == ENOTSUP) return offset;
    return Error::PathError("seek", name_, code);
  }

  const std::string& Name() const override { return name_; }

  Error Close() override {
    if (fd_ < 0) return Error();
    const int fd = fd_;
    fd_ = -1;
    // Retrying close after EINTR could close a descriptor another part of the
    // process has just been given, so the descriptor is released either way.
    if (::close(fd) != 0) return Error::PathError("close", name_, errno);
    return Error();
  }

 private:
  std::optional<FileInfo> opened_;
  int fd_;
  std::string name_;
};

// Salvage appends many small records: gathering them into large writes keeps the system
// calls few, and the buffer stays small beside the scan's own memory.
constexpr size_t writeBufferCapacity = size_t{1} << 20;

// How a file being written stands to its name.
enum class Naming {
  // Created under it.
  Named,
  // Created without a name (O_TMPFILE), to be given it once whole, as Close does.
  Unnamed,
};

class OSWritableFile final : public WritableFile {
 public:
  OSWritableFile(int fd, std::string name, Naming naming = Naming::Named)
      : fd_(fd), name_(std::move(name)), unnamed_(naming == Naming::Unnamed) {}
  ~OSWritableFile() override;
  OSWritableFile(const OSWritableFile&) = delete;
  OSWritableFile& operator=(const OSWritableFile&) = delete;

  Error Append(std::span<const uint8_t> bytes) override;
  Error Sync() override;
  Error Close() override;
  const std::string& Name() const override { return name_; }
  int64_t Size() const override { return size_; }
  // Takes the lock that keeps RemoveStaleTemporaries off the file while it lasts, past
  // Close too.
  Error Lock() {
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) return Error::PathError("create", name_, errno);
    keepLock_ = true;
    return Error();
  }

 private:
  Error flush();
  Error writeOut(std::span<const uint8_t> bytes);
  Error giveName();
  // Keeps the first failure, which every later call reports.
  Error fail(Error err) {
    if (error_.Ok()) error_ = std::move(err);
    return error_;
  }

  int fd_;
  std::string name_;
  bool unnamed_;
  bool keepLock_ = false;
  // The same open file as fd_, kept past Close so that its lock lasts until the file goes;
  // -1 for none.
  int lockFd_ = -1;
  bool closed_ = false;
  int64_t size_ = 0;
  // Grows as needed up to writeBufferCapacity, so a 12-byte file takes 12 bytes.
  std::vector<uint8_t> buffer_;
  Error error_;
};

OSWritableFile::~OSWritableFile() {
  if (!closed_) {
    if (fd_ >= 0) ::close(fd_);
    // A file without a name goes with its last descriptor.
    if (!unnamed_) {
      ::unlink(name_.c_str());
      ForgetTemporaryFile(name_);
    }
  }
  if (lockFd_ >= 0) ::close(lockFd_);
}

// The unnamed file takes its name through its descriptor's link under /proc, which needs no
// privilege (AT_EMPTY_PATH does), and is registered at once for removal on a signal.
Error OSWritableFile::giveName() {
  const SignalsHeld held;
  const std::string self = StrCat("/proc/self/fd/", fd_);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return fail(Error::PathError("link", name_, errno));
  }
  unnamed_ = false;
  if (!RegisterTemporaryFile(name_)) {
    return fail(Error::New(ErrorCategory::System, StrCat("link ", name_, ": too many temporary files at once")));
  }
  return Error();
}

Error OSWritableFile::Append(std::span<const uint8_t> bytes) {
  if (!error_.Ok()) return error_;
  size_ += static_cast<int64_t>(bytes.size());
  if (bytes.size() > writeBufferCapacity - buffer_.size()) {
    if (Error err = flush(); !err.Ok()) return err;
    // What would fill the buffer by itself goes straight out, saving a copy.
    if (bytes.size() >= writeBufferCapacity) return writeOut(bytes);
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return Error();
}

Error OSWritableFile::flush() {
  if (buffer_.empty()) return Error();
  Error err = writeOut(buffer_);
  buffer_.clear();
  return err;
}

Error OSWritableFile::writeOut(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::PathError("write", name_, errno));
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return Error();
}

Error OSWritableFile::Sync() {
  if (!error_.Ok()) return error_;
  if (fd_ < 0) return fail(Error::PathError("sync", name_, EBADF));
  if (Error err = flush(); !err.Ok()) return err;
  if (::fsync(fd_) != 0) return fail(Error::PathError("sync", name_, errno));
  return Error();
}

Error OSWritableFile::Close() {
  if (closed_) return Error();
  if (!error_.Ok()) return error_;
  if (Error err = flush(); !err.Ok()) return err;
  if (unnamed_) {
    if (Error err = giveName(); !err.Ok()) return err;
  }
  if (keepLock_ && lockFd_ < 0) lockFd_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  const int fd = fd_;
  fd_ = -1;
  // The descriptor is released whatever close says; retrying after EINTR could close one
  // that another part of the process has just been given.
  if (::close(fd) != 0) return fail(Error::PathError("close", name_, errno));
  closed_ = true;
  return Error();
}

int openRetrying(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// What a file that is not regular is, for the refusal; empty for a regular file.
std::string_view kindOf(const struct stat& st) {
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "";
}

// The kernel's pseudo files claim to be regular but make up their bytes as they are read,
// some of them waiting for events (/proc/kmsg).
bool onPseudoFileSystem(int fd, dev_t device) {
  // A device keeps its file system while mounted, so one look a device serves every file
  // on it: a queue of a thousand files costs one look, not a thousand. One plus the last
  // ordinary device, 0 for none yet.
  static std::atomic<uint64_t> lastOrdinary{0};
  if (lastOrdinary.load(std::memory_order_relaxed) == static_cast<uint64_t>(device) + 1) return false;
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
      return true;
    default:
      lastOrdinary.store(static_cast<uint64_t>(device) + 1, std::memory_order_relaxed);
      return false;
  }
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

enum class Look {
  Holds,
  Free,
  // The system lets only the process's own user, or the privileged, read its descriptors.
  Hidden,
};

// A descriptor's link under /proc/<pid>/fd stats as the file it has open, whatever name
// that file has now, as fuser finds it.
Look lookAtDescriptors(const std::string& process, const struct stat& target) {
  const std::string fdDir = process + "/fd";
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(fdDir.c_str()), ::closedir);
  // Otherwise a process that has just ended.
  if (dir == nullptr) return errno == EACCES || errno == EPERM ? Look::Hidden : Look::Free;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    struct stat st {};
    if (::stat(StrCat(fdDir, "/", entry->d_name).c_str(), &st) == 0 && sameFile(st, target)) return Look::Holds;
  }
  return Look::Free;
}

// A kernel thread or a zombie has no files of its own to hold, nor has a process that has
// ended; /proc/<pid>/stat, which anyone may read, tells them apart from the rest, so that
// the count of processes not looked into is that of those that matter.
bool mayHoldFiles(const std::string& process) {
  const int fd = openRetrying((process + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  // A /proc mounted with hidepid=noaccess keeps even that from other users.
  if (fd < 0) return errno == EACCES || errno == EPERM;
  char text[512];
  ssize_t n;
  do {
    n = ::read(fd, text, sizeof text - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  // The command's name, in parentheses, may hold any byte but NUL; the fields follow its
  // last parenthesis. What cannot be read may hold files.
  const char* fields = std::strrchr(text, ')');
  char state = 0;
  unsigned long flags = 0;
  if (fields == nullptr || std::sscanf(fields + 1, " %c %*d %*d %*d %*d %*d %lu", &state, &flags) != 2) return true;
  constexpr unsigned long kernelThread = 0x00200000;  // PF_KTHREAD
  return state != 'Z' && state != 'X' && (flags & kernelThread) == 0;
}

// Whether the /proc this process sees leaves other users' processes out of its listing
// (hidepid=invisible or ptraceable) for this process, which is then in none of the groups
// it exempts (gid=), and not root: the mount's own options in /proc/self/mountinfo, the
// last mount on /proc being the one on top.
bool procUnlistsOthers() {
  FILE* mounts = ::fopen("/proc/self/mountinfo", "re");
  if (mounts == nullptr) return false;
  const std::unique_ptr<FILE, int (*)(FILE*)> closer(mounts, ::fclose);
  std::string options;
  char line[4096];
  while (::fgets(line, sizeof line, mounts) != nullptr) {
    const std::string_view text(line);
    const size_t separator = text.find(" - proc ");
    // The fifth field is the mount point.
    size_t at = 0;
    for (int field = 0; field < 4 && at != std::string_view::npos; ++field) at = text.find(' ', at + 1);
    if (separator == std::string_view::npos || at == std::string_view::npos || text.substr(at, 7) != " /proc ")
      continue;
    const size_t last = text.rfind(' ');
    options = StrCat(",", text.substr(last + 1, text.find_last_not_of("\n") - last), ",");
  }
  if (options.find(",hidepid=invisible,") == std::string::npos && options.find(",hidepid=2,") == std::string::npos &&
      options.find(",hidepid=ptraceable,") == std::string::npos && options.find(",hidepid=4,") == std::string::npos) {
    return false;
  }
  if (::geteuid() == 0) return false;
  const size_t gid = options.find(",gid=");
  if (gid == std::string::npos) return true;
  const auto exempt = static_cast<gid_t>(std::strtoul(options.c_str() + gid + 5, nullptr, 10));
  if (::getegid() == exempt) return false;
  const int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? static_cast<size_t>(count) : 0);
  const int n = groups.empty() ? 0 : ::getgroups(count, groups.data());
  groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return std::find(groups.begin(), groups.end(), exempt) == groups.end();
}

// The name of the user `uid`, or empty when the system has none.
std::string userName(uint32_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16 * 1024);
  if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return "";
  }
  return found->pw_name;
}

// A consumer may map its position file and write it through memory, holding no
// descriptor: /proc/<pid>/maps names the device and inode of every mapped file.
bool holdsMapped(const std::string& process, const struct stat& target) {
  FILE* maps = ::fopen((process + "/maps").c_str(), "re");
  if (maps == nullptr) return false;
  const std::unique_ptr<FILE, int (*)(FILE*)> closer(maps, ::fclose);
  char line[4096];
  while (::fgets(line, sizeof line, maps) != nullptr) {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(line, "%*s %*s %*s %x:%x %llu", &major, &minor, &inode) != 3 || inode == 0) continue;
    if (makedev(major, minor) == target.st_dev && inode == static_cast<unsigned long long>(target.st_ino)) return true;
  }
  return false;
}

bool isProcessID(std::string_view name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
}

// Linking an unnamed file takes its descriptor's entry under /proc.
bool canLinkUnnamed() {
  static const bool can = ::access("/proc/self/fd", X_OK) == 0;
  return can;
}

// Removes the temporary file `path` unless a writer holds its lock: one whose writer was
// killed before it could rename or remove it. Only the file opened and locked is removed,
// never another that took the name meanwhile.
void removeUnlocked(const std::string& path) {
  const int fd = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  struct stat opened {};
  struct stat named {};
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      ::lstat(path.c_str(), &named) == 0 && sameFile(opened, named)) {
    ::unlink(path.c_str());
  }
  ::close(fd);
}

class OSFileLock final : public FileLock {
 public:
  explicit OSFileLock(int fd) : fd_(fd) {}
  // Closing the one descriptor of the open file releases the lock.
  ~OSFileLock() override { ::close(fd_); }
  OSFileLock(const OSFileLock&) = delete;
  OSFileLock& operator=(const OSFileLock&) = delete;

 private:
  int fd_;
};

class OSFileSystemImpl final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> Open(const std::string& path) override {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Error::PathError("open", path, errno);
    return std::unique_ptr<File>(std::make_unique<OSFile>(fd, path));
  }

  Result<std::unique_ptr<File>> OpenRegular(const std::string& path) override {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; O_NOATIME is allowed
    // only to the file's owner (and the privileged), so without it the open is tried again.
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int noatime = O_NOATIME;
    int fd = openRetrying(path.c_str(), flags | noatime);
    if (fd < 0 && errno == EPERM) {
      noatime = 0;
      fd = openRetrying(path.c_str(), flags);
    }
    if (fd < 0) return Error::PathError("open", path, errno);
    auto file = std::make_unique<OSFile>(fd, path);  // closes fd on every way out
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error::PathError("stat", path, errno);
    const bool pseudo = S_ISREG(st.st_mode) && onPseudoFileSystem(fd, st.st_dev);
    const std::string_view what =
        S_ISREG(st.st_mode) ? (pseudo ? "a file of a kernel pseudo file system" : "") : kindOf(st);
    const FileInfo info = infoOf(st);
    if (Error refused = RefuseUnlessRegular(path, info, what); !refused.Ok()) return refused;
    // Reads of a regular file never wait anyway, but the flag is not left to surprise. The
    // flags F_SETFL sets are known from the open, so they need not be asked for.
    if (::fcntl(fd, F_SETFL, noatime) != 0) return Error::PathError("open", path, errno);
    file->SetOpenedInfo(info);
    return std::unique_ptr<File>(std::move(file));
  }

  Result<FileInfo> Stat(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Error::PathError("stat", path, errno);
    return infoOf(st);
  }

  Result<std::string> RealPath(const std::string& path) override {
    const std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), ::free);
    if (resolved == nullptr) return Error::PathError("realpath", path, errno);
    return std::string(resolved.get());
  }

  Result<std::string> ReadLink(const std::string& path) override {
    std::string target(256, '\0');
    for (;;) {
      const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) return Error::PathError("readlink", path, errno);
      // A target that fills the buffer may have been cut short.
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        return target;
      }
      target.resize(target.size() * 2);
    }
  }

  Result<std::vector<DirectoryEntry>> ListDirectoryEntries(const std::string& path) override {
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
    if (dir == nullptr) return Error::PathError("open", path, errno);
    std::vector<DirectoryEntry> entries;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) break;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // A link is whatever it leads to, which only a look through it tells.
      DirectoryEntry::Kind kind = DirectoryEntry::Kind::Other;
      if (entry->d_type == DT_REG) kind = DirectoryEntry::Kind::Regular;
      if (entry->d_type == DT_DIR) kind = DirectoryEntry::Kind::Directory;
      if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) kind = DirectoryEntry::Kind::Unknown;
      entries.push_back({std::string(name), kind});
    }
    if (errno != 0) return Error::PathError("read", path, errno);
    return entries;
  }

  Result<std::vector<std::string>> ListDirectory(const std::string& path) override {
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
    if (dir == nullptr) return Error::PathError("open", path, errno);
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) break;
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    if (errno != 0) return Error::PathError("read", path, errno);
    return names;
  }

  Result<std::unique_ptr<WritableFile>> CreateExclusive(const std::string& path, uint32_t mode) override {
    int fd;
    // O_EXCL, rather than a look first, so that nothing made in between is overwritten either.
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Error::PathError("create", path, errno);
    return std::unique_ptr<WritableFile>(std::make_unique<OSWritableFile>(fd, path));
  }

  Result<std::unique_ptr<WritableFile>> CreateTemporary(const std::string& path, uint32_t mode) override {
    const std::string name = TemporaryName(path);
    // Without a name until it is whole, the file cannot be left behind by a process killed
    // however it is killed.
    if (canLinkUnnamed()) {
      int fd;
      do {
        fd = ::open(DirectoryOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode));
      } while (fd < 0 && errno == EINTR);
      if (fd >= 0) {
        auto file = std::make_unique<OSWritableFile>(fd, name, Naming::Unnamed);
        if (Error err = file->Lock(); !err.Ok()) return err;
        return std::unique_ptr<WritableFile>(std::move(file));
      }
      // File systems without unnamed files say so in one of these ways.
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return Error::PathError("create", name, errno);
    }
    // From the file's creation to its registration no signal may end the process.
    const SignalsHeld held;
    Result<std::unique_ptr<WritableFile>> created = FileSystem::CreateTemporary(path, mode);
    if (!created.Ok()) return created;
    // Dropping the file removes it.
    if (!RegisterTemporaryFile(created.Value()->Name())) {
      return Error::New(ErrorCategory::System,
                        StrCat("create ", created.Value()->Name(), ": too many temporary files at once"));
    }
    // Locked as soon as may be; a sweep in the moment before could remove it, which the
    // rename would then report.
    if (Error err = static_cast<OSWritableFile&>(*created.Value()).Lock(); !err.Ok()) return err;
    return created;
  }

  Error RemoveStaleTemporaries(const std::string& path) override {
    const std::string dir = DirectoryOf(path);
    Result<std::vector<std::string>> names = ListDirectory(dir);
    if (!names.Ok()) return names.Err();
    const std::string base = path.substr(path.rfind('/') + 1);
    for (const std::string& name : names.Value()) {
      if (IsTemporaryNameOf(name, base)) removeUnlocked(StrCat(dir, "/", name));
    }
    return Error();
  }

  Error Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return Error::PathError("rename", RenamePair(from, to), errno);
    ForgetTemporaryFile(from);
    return Error();
  }

  Error RenameNoReplace(const std::string& from, const std::string& to) override {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      ForgetTemporaryFile(from);
      return Error();
    }
    if (errno != EINVAL && errno != ENOSYS) return Error::PathError("rename", RenamePair(from, to), errno);
    // A file system without the flag: a new link fails when the name is taken, and then
    // the old name goes.
    if (::link(from.c_str(), to.c_str()) != 0) return Error::PathError("rename", RenamePair(from, to), errno);
    if (::unlink(from.c_str()) != 0) return Error::PathError("rename", RenamePair(from, to), errno);
    ForgetTemporaryFile(from);
    return Error();
  }

  Error Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return Error::PathError("remove", path, errno);
    ForgetTemporaryFile(path);
    return Error();
  }

  Error MakeDirectory(const std::string& path) override {
    if (::mkdir(path.c_str(), 0777) != 0) return Error::PathError("mkdir", path, errno);
    return Error();
  }

  Error SyncDirectory(const std::string& path) override {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Error::PathError("open", path, errno);
    Error err;
    if (::fsync(fd) != 0) err = Error::PathError("sync", path, errno);
    ::close(fd);
    return err;
  }

  Error ChangeOwner(const std::string& path, uint32_t owner, uint32_t group) override {
    if (::lchown(path.c_str(), owner, group) != 0) return Error::PathError("chown", path, errno);
    return Error();
  }

  Error ChangeMode(const std::string& path, uint32_t mode) override {
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return Error::PathError("chmod", path, errno);
    return Error();
  }

  Result<std::unique_ptr<FileLock>> Lock(const std::string& path) override {
    // Read-only, so that a directory can be locked; O_NONBLOCK keeps a FIFO from waiting.
    const int fd = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return Error::PathError("lock", path, errno);
    auto lock = std::make_unique<OSFileLock>(fd);  // closes fd on every way out
    int locked;
    do {
      locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) return Error::PathError("lock", path, errno);
    return std::unique_ptr<FileLock>(std::move(lock));
  }

  Result<FileOpeners> Openers(const std::string& path) override {
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0) return Error::PathError("stat", path, errno);
    const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (proc == nullptr) return Error::PathError("open", "/proc", errno);
    const int64_t self = ::getpid();
    FileOpeners openers;
    openers.viewer = static_cast<uint32_t>(::geteuid());
    openers.unlisted = procUnlistsOthers();
    std::map<uint32_t, int64_t> hidden;
    while (const dirent* entry = ::readdir(proc.get())) {
      if (!isProcessID(entry->d_name)) continue;
      const int64_t pid = std::strtoll(entry->d_name, nullptr, 10);
      if (pid == self) continue;
      const std::string process = StrCat("/proc/", entry->d_name);
      const Look look = lookAtDescriptors(process, target);
      if (look == Look::Hidden) {
        // The owner of /proc/<pid> is the process's user, anyone may see it; root for one
        // that made itself undumpable, which only the privileged may look into.
        struct stat owner {};
        if (mayHoldFiles(process) && ::stat(process.c_str(), &owner) == 0) ++hidden[owner.st_uid];
      } else if (look == Look::Holds || holdsMapped(process, target)) {
        openers.pids.push_back(pid);
      }
    }
    std::sort(openers.pids.begin(), openers.pids.end());
    for (const auto& [user, processes] : hidden) openers.hidden.push_back({user, userName(user), processes});
    return openers;
  }
};

}  // namespace

FileSystem& OSFileSystem() {
  static OSFileSystemImpl fs;
  return fs;
}

}  // namespace kvd
