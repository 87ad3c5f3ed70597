#include "kvd/check/salvage_dir.h"

#include <cerrno>

#include "kvd/base/str_cat.h"

namespace kvd::check {
namespace {

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool sameFile(const FileInfo& a, const FileInfo& b) { return a.device == b.device && a.inode == b.inode; }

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
  // Compared by device and inode, so that another name for the same directory (a link, a
  // bind mount) is caught as well.
  for (const Input& input : inputs) {
    const Result<FileInfo> holder = env.Files().Stat(directoryOf(input.path));
    if (holder.Ok() && sameFile(holder.Value(), info.Value())) {
      return Error::New(ErrorCategory::Usage,
                        StrCat(dir, " holds the input ", input.path, "; choose another directory"));
    }
  }
  return Error();
}

}  // namespace kvd::check
