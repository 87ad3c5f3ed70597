/*
 * Turns a path into a clean absolute one: an absolute value is only cleaned, a relative one is
 * first joined to the working directory.
 */
#include "kvd/cmd/path_resolve.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "kvd/path.h"
#include "kvd/str_cat.h"

namespace kvd::cmd {
namespace {

bool SameFile(const char* a, const char* b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

Result<std::string> WorkingDirectory() {
  const char* pwd = std::getenv("PWD");
  // PWD can be stale, so it counts only when it is absolute and names the same device and inode as
  // "."; it may keep a symlinked spelling that getcwd would resolve.
  if (pwd != nullptr && pwd[0] == '/' && SameFile(pwd, ".")) return std::string(pwd);

  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    // ERANGE means the buffer was too small, so it doubles, 4096 to 8192 and on.
    if (errno != ERANGE) return Error::Wrap("getwd", Error::FromErrno(errno));
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> ResolvePath(std::string_view value) {
  if (value.starts_with('/')) return CleanPath(value);
  Result<std::string> cwd = WorkingDirectory();
  if (!cwd.ok()) return cwd.error();
  return CleanPath(StrCat(cwd.value(), "/", value));
}

}  // namespace kvd::cmd
