// Writing a file so that a reader, or the system after a crash, finds either the old
// content whole or the new content whole, never a mixture, a part or an empty file. Each
// writer below first removes what writers killed before their rename left beside the file
// (FileSystem::RemoveStaleTemporaries).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "kvd/base/error.h"
#include "kvd/base/file_system.h"

namespace kvd {

// What a replacement of a file that others own and use takes care of beyond the content.
struct ReplaceOptions {
  // Replace the file a symbolic link names, so that the link stays a link, rather than the
  // link itself (ReplacementTarget).
  bool followSymlink = false;
  // Refuse a file with more than one name: a rename gives only one of them the new
  // content, and the names would no longer be one file.
  bool refuseHardLinks = false;
  // Give the new file the old one's permission bits exactly, whatever the umask, and its
  // owner and group, failing when that is not allowed (as it is only to the privileged),
  // so that the file's user can still write it.
  bool keepOwner = false;
  // Called once the new file is whole, just before the rename: an error stops the
  // replacement there, with the old file as it is and the new one gone.
  std::function<Error()> beforeRename;
  // Called once the new file has the name and the directory is flushed: an error is the
  // replacement's, the new content being in place, and no read-back follows.
  std::function<Error()> afterRename;
  // Read the file back once renamed and compare it with what was written.
  bool readBack = false;
};

// The file that a replacement of `path` following symbolic links writes: the one the links
// name, or, when the last of them leads to nothing yet, the name it leads to (in a
// directory that must exist for the replacement to succeed); `path` itself when it is no
// link.
Result<std::string> ReplacementTarget(FileSystem& fs, const std::string& path);

// Makes `path` hold `bytes`: a new file with a name of its own beside it is written, flushed
// to disk and closed, then renamed over `path`, and the directory flushed. The new file
// keeps the permission bits of the one it replaces (less the umask, unless keepOwner), or
// asks for newFileMode when there is none. On a failure before the rename the old file is
// left whole and the new one removed; a failure of the last flush or of the read-back comes
// after the new content is in place, which is then not known to be on disk. Errors read
// "replace <path>: <the step's error>", with the path of the file replaced (a link's
// target under followSymlink).
Error ReplaceFileAtomically(FileSystem& fs, const std::string& path, std::span<const uint8_t> bytes,
                            const ReplaceOptions& options = {});

// Makes `path` hold what `write` appends, for content that is made afresh on every run and
// read by others at any moment: a new file beside it, with exactly the permission bits of
// the one it replaces, or newFileMode less the umask, is written, closed and renamed over
// `path` (over the file a symbolic link names, so that the link stays),
// so that a reader finds the old content whole or the new content whole, never a part.
// Unlike ReplaceFileAtomically nothing is flushed to disk, which would cost more than the
// making of content that the next run writes again: after a crash of the system the file
// may hold the previous content, or none. The content is written as it is made, never held
// whole. A failure before the rename leaves the old file alone and removes the new one.
// Errors read "replace <path>: <the step's error>", with the path of the file replaced.
Error ReplaceFileForReaders(FileSystem& fs, const std::string& path, const std::function<Error(WritableFile&)>& write);

// Makes `path` a new file with the permission bits `mode` (less the umask) and the bytes
// that `write` appends: they go to a temporary file beside it (FileSystem::CreateTemporary),
// which is flushed to disk, closed and only then given the name `path`, never over
// anything, and the directory flushed. So `path` names the whole file, on disk, or
// nothing: a failure at any step, a signal included, removes what was written. Errors are
// the failing step's own (`write`'s as it returns them, the others naming the temporary
// file), but for a name that is taken, before the writing or once it is done:
// "create <path>: file exists".
Error CreateFileAtomically(FileSystem& fs, const std::string& path, uint32_t mode,
                           const std::function<Error(WritableFile&)>& write);

}  // namespace kvd
