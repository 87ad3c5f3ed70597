#include "kvd/base/atomic_file.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "kvd/base/path.h"
#include "kvd/base/read_full.h"
#include "kvd/base/str_cat.h"

namespace kvd {
namespace {

// Flushed to disk and closed, so that nothing of it is lost once it has its name.
Error finish(WritableFile& file) {
  if (Error err = file.Sync(); !err.Ok()) return err;
  return file.Close();
}

// The name a link that leads to nothing yet would lead to, through a chain of such links,
// as many as the system follows in one lookup; `path` when it is no link.
Result<std::string> danglingTarget(FileSystem& fs, const std::string& path) {
  constexpr int maxLinks = 40;
  std::string at = path;
  for (int links = 0;; ++links) {
    const Result<std::string> target = fs.ReadLink(at);
    if (!target.Ok()) {
      const int code = target.Err().SystemCode();
      if (code != ENOENT && code != EINVAL) return target.Err();
      // Nothing there, or no link: the name to create, in a directory that must exist,
      // named as RealPath names a file that exists.
      const Result<std::string> dir = fs.RealPath(DirectoryOf(at));
      if (!dir.Ok()) return at;
      return StrCat(dir.Value() == "/" ? "" : dir.Value(), at.substr(at.rfind('/')));
    }
    if (links == maxLinks) return Error::PathError("realpath", path, ELOOP);
    at = target.Value().starts_with('/') ? target.Value() : StrCat(DirectoryOf(at), "/", target.Value());
  }
}

Result<std::string> targetOf(FileSystem& fs, const std::string& path, bool followSymlink) {
  if (!followSymlink) return path;
  Result<std::string> real = fs.RealPath(path);
  if (real.Ok() || real.Err().SystemCode() != ENOENT) return real;
  return danglingTarget(fs, path);
}

// The old file's mode and owner, which the closed new file `temp` takes on.
Error keepOwner(FileSystem& fs, const std::string& temp, const FileInfo& old) {
  const Result<FileInfo> now = fs.Stat(temp);
  if (!now.Ok()) return now.Err();
  if (now.Value().owner != old.owner || now.Value().group != old.group) {
    if (Error err = fs.ChangeOwner(temp, old.owner, old.group); !err.Ok()) return err;
  }
  // After the owner: a change of owner may clear bits.
  return fs.ChangeMode(temp, old.mode);
}

Error readBack(FileSystem& fs, const std::string& path, std::span<const uint8_t> bytes) {
  Result<std::unique_ptr<File>> opened = fs.OpenRegular(path);
  if (!opened.Ok()) return Error::Wrap("read back", opened.Err());
  // One byte more than was written shows a file that grew.
  std::vector<uint8_t> found(bytes.size() + 1);
  const ReadOutcome read = ReadFull(*opened.Value(), found);
  if (!read.err.Ok() && !read.err.Is(errEOF) && !read.err.Is(errUnexpectedEOF))
    return Error::Wrap("read back", read.err);
  if (read.n != bytes.size() || !std::equal(bytes.begin(), bytes.end(), found.begin())) {
    return Error::New(ErrorCategory::Data, StrCat("read back ", path, ": it holds other bytes than were written"));
  }
  return Error();
}

Error writeWhole(FileSystem& fs, const std::string& path, std::span<const uint8_t> bytes,
                 const ReplaceOptions& options) {
  const Result<FileInfo> old = fs.Stat(path);
  if (!old.Ok() && old.Err().SystemCode() != ENOENT) return old.Err();
  if (old.Ok() && options.refuseHardLinks && old.Value().links > 1) {
    return Error::New(ErrorCategory::Data,
                      StrCat(path, " has ", old.Value().links, " names (hard links), which a replacement would part"));
  }
  (void)fs.RemoveStaleTemporaries(path);
  Result<std::unique_ptr<WritableFile>> created = fs.CreateTemporary(path, old.Ok() ? old.Value().mode : newFileMode);
  if (!created.Ok()) return created.Err();
  WritableFile& file = *created.Value();  // removed when `created` goes unless closed
  if (Error err = file.Append(bytes); !err.Ok()) return err;
  if (Error err = finish(file); !err.Ok()) return err;
  // Closed, the file no longer removes itself.
  const auto abandon = [&](Error err) {
    (void)fs.Remove(file.Name());
    return err;
  };
  if (options.keepOwner && old.Ok()) {
    if (Error err = keepOwner(fs, file.Name(), old.Value()); !err.Ok()) return abandon(err);
  }
  if (options.beforeRename) {
    if (Error err = options.beforeRename(); !err.Ok()) return abandon(err);
  }
  if (Error err = fs.Rename(file.Name(), path); !err.Ok()) return abandon(err);
  if (Error err = fs.SyncDirectory(DirectoryOf(path)); !err.Ok()) return err;
  if (options.afterRename) {
    if (Error err = options.afterRename(); !err.Ok()) return err;
  }
  return options.readBack ? readBack(fs, path, bytes) : Error();
}

}  // namespace

Result<std::string> ReplacementTarget(FileSystem& fs, const std::string& path) { return targetOf(fs, path, true); }

Error ReplaceFileAtomically(FileSystem& fs, const std::string& path, std::span<const uint8_t> bytes,
                            const ReplaceOptions& options) {
  const Result<std::string> target = targetOf(fs, path, options.followSymlink);
  if (!target.Ok()) return Error::Wrap(StrCat("replace ", path), target.Err());
  Error err = writeWhole(fs, target.Value(), bytes, options);
  return err.Ok() ? err : Error::Wrap(StrCat("replace ", target.Value()), err);
}

Error CreateFileAtomically(FileSystem& fs, const std::string& path, uint32_t mode,
                           const std::function<Error(WritableFile&)>& write) {
  const Error taken = Error::PathError("create", path, EEXIST);
  // Looked for first, so that a taken name costs no writing; the rename below still
  // refuses one taken meanwhile.
  if (fs.Stat(path).Ok()) return taken;
  (void)fs.RemoveStaleTemporaries(path);
  Result<std::unique_ptr<WritableFile>> created = fs.CreateTemporary(path, mode);
  if (!created.Ok()) return created.Err();
  WritableFile& file = *created.Value();  // removed when `created` goes unless closed
  if (Error err = write(file); !err.Ok()) return err;
  if (Error err = finish(file); !err.Ok()) return err;
  if (Error err = fs.RenameNoReplace(file.Name(), path); !err.Ok()) {
    (void)fs.Remove(file.Name());
    return err.SystemCode() == EEXIST ? taken : err;
  }
  if (Error err = fs.SyncDirectory(DirectoryOf(path)); !err.Ok()) {
    // A name that may not survive a crash is not made: the file goes, as after any failure.
    (void)fs.Remove(path);
    return err;
  }
  return Error();
}

namespace {

Error replaceForReaders(FileSystem& fs, const std::string& path, const std::function<Error(WritableFile&)>& write) {
  const Result<FileInfo> old = fs.Stat(path);
  (void)fs.RemoveStaleTemporaries(path);
  Result<std::unique_ptr<WritableFile>> created = fs.CreateTemporary(path, old.Ok() ? old.Value().mode : newFileMode);
  if (!created.Ok()) return created.Err();
  WritableFile& file = *created.Value();  // removed when `created` goes unless closed
  if (Error err = write(file); !err.Ok()) return err;
  if (Error err = file.Close(); !err.Ok()) return err;
  // Closed, the file no longer removes itself.
  const auto abandon = [&](Error err) {
    (void)fs.Remove(file.Name());
    return err;
  };
  // The mode asked for at the creation lost the umask, and the readers may be other users.
  if (old.Ok()) {
    if (Error err = fs.ChangeMode(file.Name(), old.Value().mode); !err.Ok()) return abandon(err);
  }
  if (Error err = fs.Rename(file.Name(), path); !err.Ok()) return abandon(err);
  return Error();
}

}  // namespace

Error ReplaceFileForReaders(FileSystem& fs, const std::string& path, const std::function<Error(WritableFile&)>& write) {
  const Result<std::string> target = targetOf(fs, path, true);
  if (!target.Ok()) return Error::Wrap(StrCat("replace ", path), target.Err());
  Error err = replaceForReaders(fs, target.Value(), write);
  return err.Ok() ? err : Error::Wrap(StrCat("replace ", target.Value()), err);
}

}  // namespace kvd
