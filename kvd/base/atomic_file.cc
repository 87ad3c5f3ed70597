#include "kvd/base/atomic_file.h"

#include <cerrno>
#include <memory>

#include "kvd/base/str_cat.h"

namespace kvd {
namespace {

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Flushed to disk and closed, so that nothing of it is lost once it has its name.
Error finish(WritableFile& file) {
  if (Error err = file.Sync(); !err.Ok()) return err;
  return file.Close();
}

Error writeWhole(FileSystem& fs, const std::string& path, std::span<const uint8_t> bytes) {
  const Result<FileInfo> old = fs.Stat(path);
  Result<std::unique_ptr<WritableFile>> created = fs.CreateTemporary(path, old.Ok() ? old.Value().mode : newFileMode);
  if (!created.Ok()) return created.Err();
  WritableFile& file = *created.Value();  // removed when `created` goes unless closed
  if (Error err = file.Append(bytes); !err.Ok()) return err;
  if (Error err = finish(file); !err.Ok()) return err;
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

Error CreateFileAtomically(FileSystem& fs, const std::string& path, uint32_t mode,
                           const std::function<Error(WritableFile&)>& write) {
  const Error taken = Error::PathError("create", path, EEXIST);
  // Looked for first, so that a taken name costs no writing; the rename below still
  // refuses one taken meanwhile.
  if (fs.Stat(path).Ok()) return taken;
  Result<std::unique_ptr<WritableFile>> created = fs.CreateTemporary(path, mode);
  if (!created.Ok()) return created.Err();
  WritableFile& file = *created.Value();  // removed when `created` goes unless closed
  if (Error err = write(file); !err.Ok()) return err;
  if (Error err = finish(file); !err.Ok()) return err;
  if (Error err = fs.RenameNoReplace(file.Name(), path); !err.Ok()) {
    (void)fs.Remove(file.Name());
    return err.SystemCode() == EEXIST ? taken : err;
  }
  if (Error err = fs.SyncDirectory(directoryOf(path)); !err.Ok()) {
    // A name that may not survive a crash is not made: the file goes, as after any failure.
    (void)fs.Remove(path);
    return err;
  }
  return Error();
}

}  // namespace kvd
