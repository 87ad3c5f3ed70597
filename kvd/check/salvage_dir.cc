#include "kvd/check/salvage_dir.h"

#include <cerrno>

#include "kvd/base/file_system.h"
#include "kvd/base/path.h"
#include "kvd/base/str_cat.h"

namespace kvd::check {
namespace {

bool sameFile(const FileInfo& a, const FileInfo& b) { return a.device == b.device && a.inode == b.inode; }

// Whether the directory `dir` describes holds the file `path`, under the name given or
// where its symbolic links lead: an input named through a link from elsewhere lives in
// its target's directory, which a copy must not land in either. Compared by device and
// inode, so that another name for the same directory (a link, a bind mount) is caught too.
bool holdsInput(FileSystem& fs, const FileInfo& dir, const std::string& path) {
  const Result<FileInfo> named = fs.Stat(DirectoryOf(path));
  if (named.Ok() && sameFile(named.Value(), dir)) return true;
  const Result<std::string> real = fs.RealPath(path);
  if (!real.Ok()) return false;
  const Result<FileInfo> target = fs.Stat(DirectoryOf(real.Value()));
  return target.Ok() && sameFile(target.Value(), dir);
}

}  // namespace

Error PrepareSalvageDirectory(const std::string& dir, const std::vector<Input>& inputs, Env& env) {
  Result<FileInfo> info = env.Files().Stat(dir);
  if (!info.Ok() && info.Err().Category() == ErrorCategory::NotFound) {
    // The parent must exist: a mistyped path should not grow a tree of directories.
    // Made meanwhile by someone else is as good.
    if (Error err = env.Files().MakeDirectory(dir); !err.Ok() && err.SystemCode() != EEXIST) return err;
    info = env.Files().Stat(dir);
  }
  if (!info.Ok()) return info.Err();
  if (!info.Value().directory) return Error::New(ErrorCategory::Usage, StrCat(dir, " is not a directory"));
  for (const Input& input : inputs) {
    if (holdsInput(env.Files(), info.Value(), input.path)) {
      return Error::New(ErrorCategory::Usage,
                        StrCat(dir, " holds the input ", input.path, "; choose another directory"));
    }
  }
  return Error();
}

}  // namespace kvd::check
