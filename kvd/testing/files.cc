/*
 * Reads and writes whole files through C stdio and ties a temporary directory to an object's
 * lifetime. WriteFile returns the first error it meets, whereas ReadFileBytes and TempDir show a
 * failure only as an empty result, which callers have to check for themselves.
 */
#include "kvd/testing/files.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace kvd::testing {

Error WriteFile(const std::string& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return Error::PathError("open", path, errno);
  Error err;
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    err = Error::PathError("write", path, errno);
  }
  // Buffered bytes may reach the disk only on closing, so a full disk can first show here; an
  // earlier write error is kept.
  if (std::fclose(f) != 0 && err.Ok()) err = Error::PathError("close", path, errno);
  return err;
}

std::string ReadFileBytes(const std::string& path) {
  std::string out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
  std::fclose(f);
  return out;
}

TempDir::TempDir(Where where) {
  std::string parent;
  if (where == Where::Tmpfs) {
    parent = "/dev/shm";
    if (::access(parent.c_str(), W_OK) != 0) return;
  } else {
    std::error_code ec;
    parent = std::filesystem::temp_directory_path(ec).string();
    if (ec) parent = "/tmp";
  }
  // mkdtemp replaces the six X's in place, so the pattern has to be a writable string.
  std::string pattern = parent + "/kvd-test-XXXXXX";
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(std::string_view name, std::string_view bytes) const {
  const std::string path = path_ + "/" + std::string(name);
  // A test that cannot write its input fails on what it then reads.
  (void)WriteFile(path, bytes);
  return path;
}

}  // namespace kvd::testing
