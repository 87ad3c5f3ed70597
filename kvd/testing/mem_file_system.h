// A file system held in memory, for tests of everything that reads through FileSystem.
// It can hand out reads in small pieces and fail a read at a chosen offset, and it counts
// the files still open so that tests can see each one closed.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "kvd/file_system.h"

namespace kvd::testing {

struct MemFileOptions {
  // Largest number of bytes one read hands out; 0 for no limit.
  size_t max_read = 0;
  // When >= 0, a read that starts at this offset fails with read_errno.
  int64_t fail_read_at = -1;
  int read_errno = 0;
  // When non-zero, asking for the file's size fails with this error number.
  int stat_errno = 0;
};

class MemFileSystem final : public FileSystem {
 public:
  MemFileSystem();

  void AddFile(const std::string& path, std::string_view bytes, MemFileOptions options = {});
  // Opens like a directory does: reads fail with "is a directory".
  void AddDirectory(const std::string& path);

  Result<std::unique_ptr<File>> Open(const std::string& path) override;

  // Files opened and not yet closed.
  int open_files() const { return *open_files_; }
  // Every successful open so far.
  int opens() const { return opens_; }

 private:
  struct Entry {
    std::string bytes;
    MemFileOptions options;
    bool directory = false;
  };
  std::map<std::string, std::shared_ptr<const Entry>> entries_;
  std::shared_ptr<int> open_files_;
  int opens_ = 0;
};

}  // namespace kvd::testing
