#include "kvd/testing/mem_file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kvd/base/path.h"

namespace kvd::testing {
namespace {

class MemFile final : public File {
 public:
  MemFile(std::string name, std::shared_ptr<const std::string> bytes, MemFileOptions options, bool directory,
          std::shared_ptr<int> openFiles)
      : name_(std::move(name)),
        bytes_(std::move(bytes)),
        options_(options),
        directory_(directory),
        openFiles_(std::move(openFiles)) {
    ++*openFiles_;
  }
  ~MemFile() override { (void)Close(); }

  ReadOutcome Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    if (directory_) return {0, Error::PathError("read", name_, EISDIR)};
    if (pos_ == options_.failReadAt) return {0, Error::PathError("read", name_, options_.readErrno)};
    const int64_t size = static_cast<int64_t>(bytes_->size());
    if (pos_ >= size) return {0, errEOF};
    size_t n = std::min(buf.size(), static_cast<size_t>(size - pos_));
    if (options_.maxRead > 0) n = std::min(n, options_.maxRead);
    if (options_.failReadAt > pos_) n = std::min(n, static_cast<size_t>(options_.failReadAt - pos_));
    std::memcpy(buf.data(), bytes_->data() + pos_, n);
    pos_ += static_cast<int64_t>(n);
    return {n, Error()};
  }

  Result<int64_t> Seek(int64_t offset, Whence whence) override {
    const int64_t base = whence == Whence::Start ? 0 : pos_;
    if (offset < 0 && base + offset < 0) return Error::PathError("seek", name_, EINVAL);
    pos_ = base + offset;
    return pos_;
  }

  Result<int64_t> Size() override {
    if (options_.statErrno != 0) return Error::PathError("stat", name_, options_.statErrno);
    return directory_ ? int64_t{4096} : static_cast<int64_t>(bytes_->size());
  }

  const std::string& Name() const override { return name_; }

  Error Close() override {
    if (!closed_) {
      closed_ = true;
      --*openFiles_;
    }
    return Error();
  }

 private:
  std::string name_;
  std::shared_ptr<const std::string> bytes_;
  MemFileOptions options_;
  bool directory_;
  std::shared_ptr<int> openFiles_;
  int64_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

MemFileSystem::MemFileSystem() : openFiles_(std::make_shared<int>(0)) { add("/", Kind::Directory, "", {}); }

void MemFileSystem::add(const std::string& path, Kind kind, std::string_view bytes, MemFileOptions options) {
  const std::string at = absolute(path);
  for (size_t slash = at.find('/', 1); slash != std::string::npos; slash = at.find('/', slash + 1)) {
    std::shared_ptr<const Entry>& above = entries_[at.substr(0, slash)];
    if (above == nullptr) above = std::make_shared<const Entry>(Entry{Kind::Directory, "", {}, nextInode_++});
  }
  entries_[at] = std::make_shared<const Entry>(Entry{kind, std::string(bytes), options, nextInode_++});
}

void MemFileSystem::AddFile(const std::string& path, std::string_view bytes, MemFileOptions options) {
  add(path, Kind::File, bytes, options);
}

void MemFileSystem::AddDirectory(const std::string& path) { add(path, Kind::Directory, "", {}); }

void MemFileSystem::AddSymlink(const std::string& path, const std::string& target) {
  add(path, Kind::Symlink, target, {});
}

void MemFileSystem::Remove(const std::string& path) {
  const std::string at = absolute(path);
  const std::string below = at == "/" ? at : at + "/";
  // The root stays, as it does on any system.
  std::erase_if(entries_, [&](const auto& entry) {
    return entry.first != "/" && (entry.first == at || entry.first.starts_with(below));
  });
}

void MemFileSystem::SetWorkingDirectory(const std::string& path) {
  std::string resolved;
  workingDirectory_ = find(path, &resolved).Ok() ? resolved : absolute(path);
}

Result<std::string> MemFileSystem::WorkingDirectory() const {
  const auto it = entries_.find(workingDirectory_);
  if (it == entries_.end() || it->second->kind != Kind::Directory) return Error::FromErrno(ENOENT);
  return workingDirectory_;
}

std::string MemFileSystem::absolute(std::string_view path) const {
  if (path.starts_with('/')) return CleanPath(path);
  return CleanPath(workingDirectory_ + "/" + std::string(path));
}

Result<std::shared_ptr<const MemFileSystem::Entry>> MemFileSystem::find(const std::string& path,
                                                                        std::string* resolved) const {
  // The system gives up after 40 links on one lookup.
  constexpr int maxLinks = 40;
  std::string pending = absolute(path);
  std::shared_ptr<const Entry> entry = entries_.at("/");
  int links = 0;
  // Walks `pending` one element at a time; a link replaces the part walked so far by its
  // target and the walk starts again.
  for (size_t end = 0; end < pending.size();) {
    end = pending.find('/', end + 1);
    if (end == std::string::npos) end = pending.size();
    if (entry->kind != Kind::Directory) return Error::FromErrno(ENOTDIR);
    const auto it = entries_.find(pending.substr(0, end));
    if (it == entries_.end()) return Error::FromErrno(ENOENT);
    entry = it->second;
    if (entry->kind != Kind::Symlink) continue;
    if (++links > maxLinks) return Error::FromErrno(ELOOP);
    const std::string linkDir = pending.substr(0, pending.rfind('/', end - 1) + 1);
    const std::string& target = entry->bytes;
    pending = CleanPath((target.starts_with('/') ? target : linkDir + target) + pending.substr(end));
    entry = entries_.at("/");
    end = 0;
  }
  if (resolved != nullptr) *resolved = pending;
  return entry;
}

Result<std::unique_ptr<File>> MemFileSystem::Open(const std::string& path) {
  Result<std::shared_ptr<const Entry>> found = find(path);
  if (!found.Ok()) return Error::PathError("open", path, found.Err().SystemCode());
  ++opens_;
  const std::shared_ptr<const Entry>& entry = found.Value();
  return std::unique_ptr<File>(std::make_unique<MemFile>(path, std::shared_ptr<const std::string>(entry, &entry->bytes),
                                                         entry->options, entry->kind == Kind::Directory, openFiles_));
}

Result<FileInfo> MemFileSystem::Stat(const std::string& path) {
  ++stats_;
  Result<std::shared_ptr<const Entry>> found = find(path);
  if (!found.Ok()) return Error::PathError("stat", path, found.Err().SystemCode());
  const Entry& entry = *found.Value();
  if (entry.options.statErrno != 0) return Error::PathError("stat", path, entry.options.statErrno);
  const bool regular = entry.kind == Kind::File;
  return FileInfo{1, entry.inode, regular ? static_cast<int64_t>(entry.bytes.size()) : 4096, regular,
                  entry.kind == Kind::Directory};
}

Result<std::vector<std::string>> MemFileSystem::ListDirectory(const std::string& path) {
  std::string dir;
  Result<std::shared_ptr<const Entry>> found = find(path, &dir);
  if (!found.Ok()) return Error::PathError("open", path, found.Err().SystemCode());
  if (found.Value()->kind != Kind::Directory) return Error::PathError("open", path, ENOTDIR);
  const std::string prefix = dir == "/" ? dir : dir + "/";
  std::vector<std::string> names;
  for (auto it = entries_.upper_bound(prefix); it != entries_.end() && it->first.starts_with(prefix); ++it) {
    const std::string_view rest = std::string_view(it->first).substr(prefix.size());
    if (!rest.empty() && rest.find('/') == std::string_view::npos) names.emplace_back(rest);
  }
  return names;
}

}  // namespace kvd::testing
