#include "kvd/base/file_system.h"

#include <cerrno>

#include "kvd/base/str_cat.h"

namespace kvd {

// A file system that only reads refuses every write the way a read-only mount does.

Result<std::unique_ptr<WritableFile>> FileSystem::CreateExclusive(const std::string& path, uint32_t /*mode*/) {
  return Error::PathError("create", path, EROFS);
}

Error FileSystem::Rename(const std::string& from, const std::string& to) {
  return Error::PathError("rename", RenamePair(from, to), EROFS);
}

Error FileSystem::Remove(const std::string& path) { return Error::PathError("remove", path, EROFS); }

Error FileSystem::MakeDirectory(const std::string& path) { return Error::PathError("mkdir", path, EROFS); }

Error FileSystem::SyncDirectory(const std::string& path) { return Error::PathError("sync", path, EROFS); }

std::string RenamePair(const std::string& from, const std::string& to) { return StrCat(from, " to ", to); }

}  // namespace kvd
