// What the library reads through: byte sources, open files and the file systems that open
// them. The operating system's file system and an in-memory one implement these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kvd/base/error.h"
#include "kvd/base/result.h"

namespace kvd {

struct ReadOutcome {
  size_t n = 0;
  Error err;
};

// Anything with one sequential read operation.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Places between 0 and buf.size() bytes at the front of `buf` and says how many. At the
  // end of the data it returns 0 bytes and errEOF.
  virtual ReadOutcome Read(std::span<uint8_t> buf) = 0;
};

enum class Whence {
  Start,
  Current
};

// An open file. It is closed exactly once: by Close, or else when it is destroyed.
class File : public ByteSource {
 public:
  // Moves the read position and returns the new one.
  virtual Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
  // The file's size as the file system reports it.
  virtual Result<int64_t> Size() = 0;
  // The path the file was opened under.
  virtual const std::string& Name() const = 0;
  // Closes the file; later calls do nothing and report nothing.
  virtual Error Close() = 0;
};

// What a file system tells about a file without opening it.
struct FileInfo {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  // A regular file: not a directory, FIFO, device or socket.
  bool regular = false;
  bool directory = false;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Opens `path` for reading; never creates or truncates anything.
  virtual Result<std::unique_ptr<File>> Open(const std::string& path) = 0;
  // Describes the file `path` names, following symbolic links.
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  // The names in the directory `path`, without "." and "..", in no particular order.
  virtual Result<std::vector<std::string>> ListDirectory(const std::string& path) = 0;
};

// The operating system's file system: plain read-only opens, errors that read
// "<op> <path>: <description>".
FileSystem& OSFileSystem();

}  // namespace kvd
