/*
 * Builds the parts of a file system that can be had from a few basic calls, and answers the
 * writing calls for one that can only read. Opening a regular file rests on Open and Info, listing
 * entries on ListDirectory, and creating a temporary file on CreateExclusive with a name from
 * TemporaryName. IsTemporaryNameOf recognises the names made here, so the two must change
 * together.
 */
#include "kvd/base/file_system.h"

#include <cerrno>
#include <random>

#include "kvd/base/str_cat.h"

namespace kvd {
namespace {

constexpr std::string_view temporarySuffix = ".tmp-";
// With the five characters of the suffix, a temporary name is 21 longer than its base: "db" gives
// 23 characters.
constexpr size_t temporaryDigits = 16;

}  // namespace

std::string TemporaryName(const std::string& path) {
  // One generator per thread needs no lock.
  static thread_local std::mt19937_64 random(std::random_device{}());
  constexpr char hex[] = "0123456789abcdef";
  std::string name = StrCat(path, temporarySuffix);
  // Sixteen digits of four bits use up the 64 random bits exactly, lowest first: bits ending in
  // 0x2f begin "f2". Further digits would all be 0.
  for (uint64_t bits = random(), i = 0; i < temporaryDigits; ++i, bits >>= 4) name.push_back(hex[bits & 15]);
  return name;
}

bool IsTemporaryNameOf(std::string_view name, std::string_view base) {
  // The exact length is checked first, so that both prefixes can be cut off and just the digits
  // remain.
  if (name.size() != base.size() + temporarySuffix.size() + temporaryDigits || !name.starts_with(base)) return false;
  name.remove_prefix(base.size());
  if (!name.starts_with(temporarySuffix)) return false;
  name.remove_prefix(temporarySuffix.size());
  return name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Result<std::vector<DirectoryEntry>> FileSystem::ListDirectoryEntries(const std::string& path) {
  Result<std::vector<std::string>> names = ListDirectory(path);
  if (!names.Ok()) return names.Err();
  std::vector<DirectoryEntry> entries;
  entries.reserve(names.Value().size());
  for (std::string& name : names.Value()) entries.push_back({std::move(name), DirectoryEntry::Kind::Unknown});
  return entries;
}

Result<std::unique_ptr<File>> FileSystem::OpenRegular(const std::string& path) {
  Result<std::unique_ptr<File>> opened = Open(path);
  if (!opened.Ok()) return opened;
  // Asked of the open file, not of the path, so the answer holds for what was opened even if the
  // name has since moved to another file.
  Result<FileInfo> info = opened.Value()->Info();
  if (!info.Ok()) return info.Err();
  if (Error refused = RefuseUnlessRegular(path, info.Value()); !refused.Ok()) return refused;
  return opened;
}

// A non-empty `what` refuses even a regular file: "a pipe" gives "open p: a pipe, not a regular
// file". A directory gets EISDIR whatever `what` says.
Error RefuseUnlessRegular(const std::string& path, const FileInfo& info, std::string_view what) {
  if (info.regular && what.empty()) return Error();
  if (info.directory) return Error::PathError("open", path, EISDIR);
  return Error::New(ErrorCategory::Data, StrCat("open ", path, ": ", what.empty() ? "not" : what,
                                                what.empty() ? "" : ", not", " a regular file"));
}

Result<std::string> FileSystem::ReadLink(const std::string& path) {
  // Keeps a missing name (ENOENT) apart from one that is no link (EINVAL), as readlink does.
  if (Result<FileInfo> info = Stat(path); !info.Ok())
    return Error::PathError("readlink", path, info.Err().SystemCode());
  return Error::PathError("readlink", path, EINVAL);
}

// A file system that only reads refuses every write the way a read-only mount does.

Result<std::unique_ptr<WritableFile>> FileSystem::CreateExclusive(const std::string& path, uint32_t /*mode*/) {
  return Error::PathError("create", path, EROFS);
}

Result<std::unique_ptr<WritableFile>> FileSystem::CreateTemporary(const std::string& path, uint32_t mode) {
  // A clash with a leftover of the same name is all but impossible; a few tries settle it.
  for (int attempt = 0;; ++attempt) {
    Result<std::unique_ptr<WritableFile>> created = CreateExclusive(TemporaryName(path), mode);
    // Only a taken name is tried again, each time under a fresh one; the fourth clash is returned.
    if (created.Ok() || created.Err().SystemCode() != EEXIST || attempt == 3) return created;
  }
}

// Succeeds, since nothing can be left over where nothing is created.
Error FileSystem::RemoveStaleTemporaries(const std::string& /*path*/) { return Error(); }

Error FileSystem::Rename(const std::string& from, const std::string& to) {
  return Error::PathError("rename", RenamePair(from, to), EROFS);
}

Error FileSystem::RenameNoReplace(const std::string& from, const std::string& to) {
  return Error::PathError("rename", RenamePair(from, to), EROFS);
}

Error FileSystem::Remove(const std::string& path) { return Error::PathError("remove", path, EROFS); }

Error FileSystem::MakeDirectory(const std::string& path) { return Error::PathError("mkdir", path, EROFS); }

Error FileSystem::SyncDirectory(const std::string& path) { return Error::PathError("sync", path, EROFS); }

Error FileSystem::ChangeOwner(const std::string& path, uint32_t /*owner*/, uint32_t /*group*/) {
  return Error::PathError("chown", path, EROFS);
}

Error FileSystem::ChangeMode(const std::string& path, uint32_t /*mode*/) {
  return Error::PathError("chmod", path, EROFS);
}

Result<std::unique_ptr<FileLock>> FileSystem::Lock(const std::string& path) {
  return Error::PathError("lock", path, EROFS);
}

Result<FileOpeners> FileSystem::Openers(const std::string& /*path*/) { return FileOpeners(); }

// Puts both paths into the one that PathError takes: "rename a to b: read-only file system".
std::string RenamePair(const std::string& from, const std::string& to) { return StrCat(from, " to ", to); }

}  // namespace kvd
