// Files on disk for tests and tools: whole-file reads and writes, and temporary
// directories.
#pragma once

#include <string>
#include <string_view>

#include "kvd/base/error.h"

namespace kvd::testing {

// Creates or truncates `path` and writes `bytes` to it.
Error WriteFile(const std::string& path, std::string_view bytes);

// The whole of `path`; empty when it cannot be read.
std::string ReadFileBytes(const std::string& path);

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
 public:
  enum class Where {
    // Under the system's temporary directory ($TMPDIR, else /tmp).
    System,
    // On the tmpfs at /dev/shm, which lets a file be positioned anywhere up to 2^63-1; no
    // directory (an empty path) where there is none to write to.
    Tmpfs,
  };

  explicit TempDir(Where where = Where::System);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when no directory could be made.
  const std::string& Path() const { return path_; }

  // Writes `bytes` as the file `name` in the directory and returns its path.
  std::string Write(std::string_view name, std::string_view bytes) const;

 private:
  std::string path_;
};

}  // namespace kvd::testing
