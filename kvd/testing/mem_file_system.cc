#include "kvd/testing/mem_file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kvd::testing {
namespace {

class MemFile final : public File {
 public:

  MemFile(std::string name, std::shared_ptr<const std::string> bytes, MemFileOptions options,
          bool directory, std::shared_ptr<int> open_files)
      : name_(std::move(name)),
        bytes_(std::move(bytes)),
        options_(options),
        directory_(directory),
        open_files_(std::move(open_files)) {
    ++*open_files_;
  }
  ~MemFile() override { (void)Close(); }

  ReadOutcome Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    if (directory_) return {0, Error::PathError("read", name_, EISDIR)};
    if (pos_ == options_.fail_read_at) return {0, Error::PathError("read", name_, options_.read_errno)};
    const int64_t size = static_cast<int64_t>(bytes_->size());
    if (pos_ >= size) return {0, ErrEOF};
    size_t n = std::min(buf.size(), static_cast<size_t>(size - pos_));
    if (options_.max_read > 0) n = std::min(n, options_.max_read);
    if (options_.fail_read_at > pos_) n = std::min(n, static_cast<size_t>(options_.fail_read_at - pos_));
    std::memcpy(buf.data(), bytes_->data() + pos_, n);
    pos_ += static_cast<int64_t>(n);
    return {n, Error()};
  }

  Result<int64_t> Seek(int64_t offset, Whence whence) override {
    const int64_t base = whence == Whence::kStart ? 0 : pos_;
    if (offset < 0 && base + offset < 0) return Error::PathError("seek", name_, EINVAL);
    pos_ = base + offset;
    return pos_;
  }

  Result<int64_t> Size() override {
    if (options_.stat_errno != 0) return Error::PathError("stat", name_, options_.stat_errno);
    return directory_ ? int64_t{4096} : static_cast<int64_t>(bytes_->size());
  }

  const std::string& Name() const override { return name_; }

  Error Close() override {
    if (!closed_) {
      closed_ = true;
      --*open_files_;
    }
    return Error();
  }

 private:
  std::string name_;
  std::shared_ptr<const std::string> bytes_;
  MemFileOptions options_;
  bool directory_;
  std::shared_ptr<int> open_files_;
  int64_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

MemFileSystem::MemFileSystem() : open_files_(std::make_shared<int>(0)) {}

void MemFileSystem::AddFile(const std::string& path, std::string_view bytes, MemFileOptions options) {
  entries_[path] = std::make_shared<const Entry>(Entry{std::string(bytes), options, false});
}

void MemFileSystem::AddDirectory(const std::string& path) {
  entries_[path] = std::make_shared<const Entry>(Entry{std::string(), {}, true});
}

Result<std::unique_ptr<File>> MemFileSystem::Open(const std::string& path) {
  const auto it = entries_.find(path);
  if (it == entries_.end()) return Error::PathError("open", path, ENOENT);
  ++opens_;
  const std::shared_ptr<const Entry>& entry = it->second;
  return std::unique_ptr<File>(std::make_unique<MemFile>(
      path, std::shared_ptr<const std::string>(entry, &entry->bytes), entry->options, entry->directory,
      open_files_));
}

}  // namespace kvd::testing
