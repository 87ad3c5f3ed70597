#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "kvd/base/file_system.h"

namespace kvd {
namespace {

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
  int fd_;
  std::string name_;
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

  Result<FileInfo> Stat(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Error::PathError("stat", path, errno);
    return FileInfo{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                    static_cast<int64_t>(st.st_size), S_ISREG(st.st_mode), S_ISDIR(st.st_mode)};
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
};

}  // namespace

FileSystem& OSFileSystem() {
  static OSFileSystemImpl fs;
  return fs;
}

}  // namespace kvd
