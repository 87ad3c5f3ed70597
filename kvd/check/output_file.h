// The files the check writes: made new, never over anything that is already there, and
// on disk before they count as written.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kvd/base/error.h"
#include "kvd/base/result.h"

namespace kvd::check {

class OutputFile {
 public:
  // Creates `path` for writing; when anything already has that name, fails with
  // "create <path>: file exists" and leaves it alone.
  static Result<std::unique_ptr<OutputFile>> Create(std::string path);

  // A file that was not committed is closed and removed: half a copy must not pass for one.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Adds bytes at the end. They are gathered into large writes; after an error every
  // further call returns that error.
  Error Write(std::span<const uint8_t> bytes);

  // Writes out what is gathered, flushes the file to disk and closes it; from then on the
  // file stays. Its directory entry reaches the disk with SyncDirectory.
  Error Commit();

  const std::string& Path() const { return path_; }
  // The bytes written so far.
  int64_t Size() const { return size_; }

 private:
  OutputFile(std::string path, int fd);
  Error flush();
  Error writeOut(std::span<const uint8_t> bytes);

  std::string path_;
  int fd_;
  bool committed_ = false;
  int64_t size_ = 0;
  std::vector<uint8_t> buffer_;
  Error error_;
};

// Flushes the directory `path` to disk, so that the files just created in it are found
// there after a crash.
Error SyncDirectory(const std::string& path);

}  // namespace kvd::check
