/*
 * Makes paths absolute by joining relative ones to the working directory, then cleaning the text.
 * Both resolvers take that directory from WorkingDirectory, which accepts PWD only when its device
 * and inode match those of ".". The batch form rewrites the caller's strings in place.
 */
#include "kvd/cli/path_resolve.h"

#include <optional>

#include "kvd/base/path.h"
#include "kvd/base/str_cat.h"

namespace kvd::cli {
namespace {

bool sameFile(FileSystem& fs, const std::string& a, const std::string& b) {
  const Result<FileInfo> ia = fs.Stat(a);
  if (!ia.Ok()) return false;
  const Result<FileInfo> ib = fs.Stat(b);
  return ib.Ok() && ia.Value().device == ib.Value().device && ia.Value().inode == ib.Value().inode;
}

}  // namespace

Result<std::string> WorkingDirectory(Env& env) {
  const std::optional<std::string> pwd = env.Variable("PWD");
  // A PWD left stale by a change of directory fails the comparison, so the system is asked
  // instead.
  if (pwd && pwd->starts_with('/') && sameFile(env.Files(), *pwd, ".")) return *pwd;

  Result<std::string> cwd = env.WorkingDirectory();
  if (!cwd.Ok()) return Error::Wrap("getwd", cwd.Err());
  return cwd;
}

Result<std::string> ResolvePath(std::string_view value, Env& env) {
  if (value.starts_with('/')) return CleanPath(value);
  Result<std::string> cwd = WorkingDirectory(env);
  if (!cwd.Ok()) return cwd.Err();
  // An empty value gives the working directory itself, whereas ResolvePaths leaves it empty.
  return CleanPath(StrCat(cwd.Value(), "/", value));
}

Error ResolvePaths(std::initializer_list<std::string*> paths, Env& env) { return ResolvePaths({}, paths, env); }

Error ResolvePaths(std::initializer_list<std::vector<std::string>*> lists, std::initializer_list<std::string*> paths,
                   Env& env) {
  std::vector<std::string*> all(paths);
  for (std::vector<std::string>* list : lists) {
    // These pointers reach into the caller's vectors, which must not be resized before the loop
    // below ends.
    for (std::string& path : *list) all.push_back(&path);
  }
  std::optional<std::string> cwd;
  for (std::string* path : all) {
    if (path == nullptr || path->empty()) continue;
    if (path->starts_with('/')) {
      *path = CleanPath(*path);
      continue;
    }
    if (!cwd) {
      Result<std::string> found = WorkingDirectory(env);
      // No relative path has changed yet, but absolute ones earlier in the order are already
      // cleaned.
      if (!found.Ok()) return found.Err();
      cwd = std::move(found).Value();
    }
    *path = CleanPath(StrCat(*cwd, "/", *path));
  }
  return Error();
}

}  // namespace kvd::cli
