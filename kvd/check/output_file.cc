#include "kvd/check/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kvd::check {
namespace {

// Large enough that writes cost few system calls, small beside the scan's own memory.
constexpr size_t bufferCapacity = size_t{1} << 20;

}  // namespace

Result<std::unique_ptr<OutputFile>> OutputFile::Create(std::string path) {
  // O_EXCL, rather than a look first, so that nothing made in between is overwritten either.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Error::PathError("create", path, errno);
  return std::unique_ptr<OutputFile>(new OutputFile(std::move(path), fd));
}

OutputFile::OutputFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) { buffer_.reserve(bufferCapacity); }

OutputFile::~OutputFile() {
  if (committed_) return;
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

Error OutputFile::Write(std::span<const uint8_t> bytes) {
  if (!error_.Ok()) return error_;
  size_ += static_cast<int64_t>(bytes.size());
  if (bytes.size() > bufferCapacity - buffer_.size()) {
    if (Error err = flush(); !err.Ok()) return err;
    // What would fill the buffer by itself goes straight out, saving a copy.
    if (bytes.size() >= bufferCapacity) return writeOut(bytes);
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return Error();
}

Error OutputFile::flush() {
  if (buffer_.empty()) return Error();
  Error err = writeOut(buffer_);
  buffer_.clear();
  return err;
}

Error OutputFile::writeOut(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = Error::PathError("write", path_, errno);
      return error_;
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return Error();
}

Error OutputFile::Commit() {
  if (!error_.Ok()) return error_;
  if (Error err = flush(); !err.Ok()) return err;
  if (::fsync(fd_) != 0) {
    error_ = Error::PathError("sync", path_, errno);
    return error_;
  }
  const int fd = fd_;
  fd_ = -1;
  // Some file systems report a failed write-back only here.
  if (::close(fd) != 0) {
    error_ = Error::PathError("close", path_, errno);
    return error_;
  }
  committed_ = true;
  return Error();
}

Error SyncDirectory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::PathError("open", path, errno);
  Error err;
  if (::fsync(fd) != 0) err = Error::PathError("sync", path, errno);
  ::close(fd);
  return err;
}

}  // namespace kvd::check
