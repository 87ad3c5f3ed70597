// A file system on which a queue file goes the moment a check opens it and which counts
// its listings.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kvd/base/file_system.h"
#include "kvd/testing/mem_file_system.h"

namespace kvd::testing {

// The in-memory file system, but the queue file `vanishing` goes the moment a check opens
// it, as when a consumer removes a finished file while a directory is checked.
class VanishingFileSystem final : public FileSystem {
 public:
  explicit VanishingFileSystem(std::string vanishing = "") : vanishing_(std::move(vanishing)) {}
  MemFileSystem& Mem() { return mem_; }
  // How many times each directory was listed.
  const std::map<std::string, int>& Listings() const { return listings_; }

  Result<std::unique_ptr<File>> Open(const std::string& path) override { return mem_.Open(path); }
  Result<std::unique_ptr<File>> OpenRegular(const std::string& path) override {
    if (path == vanishing_) mem_.RemoveAll(path);
    return mem_.OpenRegular(path);
  }
  Result<FileInfo> Stat(const std::string& path) override { return mem_.Stat(path); }
  Result<std::vector<std::string>> ListDirectory(const std::string& path) override {
    ++listings_[path];
    return mem_.ListDirectory(path);
  }
  Result<std::string> RealPath(const std::string& path) override { return mem_.RealPath(path); }

 private:
  MemFileSystem mem_;
  std::string vanishing_;
  std::map<std::string, int> listings_;
};

}  // namespace kvd::testing
