#include "kvd/base/atomic_file.h"

#include <cerrno>
#include <memory>
#include <random>

#include "kvd/base/str_cat.h"

namespace kvd {
namespace {

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A name beside `path` that no other writer picks: the random part keeps two processes
// replacing the same file apart, and the ending keeps it from ever passing for a queue
// file, whose names end in "log".
std::string temporaryName(const std::string& path) {
  static thread_local std::mt19937_64 random(std::random_device{}());
  constexpr char hex[] = "0123456789abcdef";
  std::string name = path + ".tmp-";
  for (uint64_t bits = random(), i = 0; i < 16; ++i, bits >>= 4) name.push_back(hex[bits & 15]);
  return name;
}

Result<std::unique_ptr<WritableFile>> createBeside(FileSystem& fs, const std::string& path, uint32_t mode) {
  // A clash with a leftover of the same name is all but impossible; a few tries settle it.
  for (int attempt = 0;; ++attempt) {
    Result<std::unique_ptr<WritableFile>> created = fs.CreateExclusive(temporaryName(path), mode);
    if (created.Ok() || created.Err().SystemCode() != EEXIST || attempt == 3) return created;
  }
}

Error writeWhole(FileSystem& fs, const std::string& path, std::span<const uint8_t> bytes) {
  const Result<FileInfo> old = fs.Stat(path);
  Result<std::unique_ptr<WritableFile>> created = createBeside(fs, path, old.Ok() ? old.Value().mode : newFileMode);
  if (!created.Ok()) return created.Err();
  WritableFile& file = *created.Value();  // removed when `created` goes unless closed
  if (Error err = file.Append(bytes); !err.Ok()) return err;
  if (Error err = file.Sync(); !err.Ok()) return err;
  if (Error err = file.Close(); !err.Ok()) return err;
  if (Error err = fs.Rename(file.Name(), path); !err.Ok()) {
    // Closed, the file no longer removes itself.
    (void)fs.Remove(file.Name());
    return err;
  }
  return fs.SyncDirectory(directoryOf(path));
}

}  // namespace

Error ReplaceFileAtomically(FileSystem& fs, const std::string& path, std::span<const uint8_t> bytes) {
  Error err = writeWhole(fs, path, bytes);
  return err.Ok() ? err : Error::Wrap(StrCat("replace ", path), err);
}

}  // namespace kvd
