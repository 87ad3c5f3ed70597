/*
 * Streams new content into a temporary file, then renames it over the target, and adds the
 * target's path to an error from any step.
 */
#include "kvd/check/replace_file.h"

#include <memory>

#include "kvd/base/str_cat.h"

namespace kvd::check {
namespace {

Error replace(FileSystem& fs, const std::string& path, const std::function<Error(WritableFile&)>& write) {
  const Result<FileInfo> old = fs.Stat(path);
  // When Stat fails for whatever reason, as for a path not there yet, newFileMode applies.
  Result<std::unique_ptr<WritableFile>> created = fs.CreateTemporary(path, old.Ok() ? old.Value().mode : newFileMode);
  if (!created.Ok()) return created.Err();
  WritableFile& file = *created.Value();  // removed when `created` goes unless closed
  if (Error err = write(file); !err.Ok()) return err;
  // Close must succeed before the rename, or content cut short by a late write error could replace
  // good content.
  if (Error err = file.Close(); !err.Ok()) return err;
  if (Error err = fs.Rename(file.Name(), path); !err.Ok()) {
    // Closed, the file no longer removes itself.
    (void)fs.Remove(file.Name());
    return err;
  }
  return Error();
}

}  // namespace

Error ReplaceFileWritten(FileSystem& fs, const std::string& path, const std::function<Error(WritableFile&)>& write) {
  Error err = replace(fs, path, write);
  return err.Ok() ? err : Error::Wrap(StrCat("replace ", path), err);
}

}  // namespace kvd::check
