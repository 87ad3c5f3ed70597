// A file system held in memory, for tests of everything that reads through FileSystem.
// It can hand out reads in small pieces and fail a read at a chosen offset, and it counts
// the files still open so that tests can see each one closed. It has a working directory,
// against which relative paths resolve, and symbolic links, so that tests can name one
// directory two ways.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kvd/base/file_system.h"

namespace kvd::testing {

struct MemFileOptions {
  // Largest number of bytes one read hands out; 0 for no limit.
  size_t maxRead = 0;
  // When >= 0, a read that starts at this offset fails with read_errno.
  int64_t failReadAt = -1;
  int readErrno = 0;
  // When non-zero, asking for the file's size or for its Stat fails with this error number.
  int statErrno = 0;
};

// Paths are taken lexically: a relative one is joined to the working directory, the whole
// is cleaned with CleanPath, and then symbolic links are followed element by element. So
// "link/.." is the link's directory, not its target's parent as the system would have it.
class MemFileSystem final : public FileSystem {
 public:
  // Holds the root directory, which is the working directory.
  MemFileSystem();

  // Adds a regular file, or replaces what `path` held; directories missing above it are
  // added too, as they are for the other kinds.
  void AddFile(const std::string& path, std::string_view bytes, MemFileOptions options = {});
  // Opens like a directory does: reads fail with "is a directory".
  void AddDirectory(const std::string& path);
  // A symbolic link to `target`, which, when relative, is taken from the link's directory.
  void AddSymlink(const std::string& path, const std::string& target);
  // Removes `path` and everything under it (the root itself stays), the working directory
  // included.
  void Remove(const std::string& path);

  // Where relative paths start from, with its symbolic links followed the way the system
  // keeps a working directory.
  void SetWorkingDirectory(const std::string& path);
  // The working directory as the system reports it: an error once it has been removed.
  Result<std::string> WorkingDirectory() const;

  Result<std::unique_ptr<File>> Open(const std::string& path) override;
  // All entries are on one device, each with an inode of its own.
  Result<FileInfo> Stat(const std::string& path) override;
  Result<std::vector<std::string>> ListDirectory(const std::string& path) override;

  // Files opened and not yet closed.
  int OpenFiles() const { return *openFiles_; }
  // Every successful open so far.
  int Opens() const { return opens_; }
  // Every Stat so far, whatever its outcome.
  int Stats() const { return stats_; }

 private:
  enum class Kind {
    File,
    Directory,
    Symlink
  };
  struct Entry {
    Kind kind = Kind::File;
    std::string bytes;  // a file's content, a link's target
    MemFileOptions options;
    uint64_t inode = 0;
  };

  void add(const std::string& path, Kind kind, std::string_view bytes, MemFileOptions options);
  // The absolute, clean path of `path` without following any link.
  std::string absolute(std::string_view path) const;
  // The entry `path` names once every link on the way is followed, or the system error
  // for why there is none.
  Result<std::shared_ptr<const Entry>> find(const std::string& path, std::string* resolved = nullptr) const;

  std::map<std::string, std::shared_ptr<const Entry>> entries_;
  std::string workingDirectory_ = "/";
  uint64_t nextInode_ = 1;
  std::shared_ptr<int> openFiles_;
  int opens_ = 0;
  int stats_ = 0;
};

}  // namespace kvd::testing
