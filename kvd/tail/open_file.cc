#include "kvd/tail/open_file.h"

#include <algorithm>
#include <utility>

#include "kvd/base/str_cat.h"
#include "kvd/format/queue_file.h"

namespace kvd::tail {

OpenedFile OpenQueueFile(FileSystem& fs, const std::string& path, int64_t now) {
  OpenedFile o;
  Result<std::unique_ptr<File>> opened = fs.OpenRegular(path);
  if (!opened.Ok()) {
    o.state =
        opened.Err().Category() == ErrorCategory::NotFound ? OpenedFile::State::Missing : OpenedFile::State::Failed;
    o.err = opened.Err();
    return o;
  }
  File& file = *opened.Value();
  Result<HeaderBlock> block = ReadHeaderBlock(file);
  if (!block.Ok()) {
    // Only a short read can be a header still being written; a size out of range or bytes
    // that do not decode stay bad however the file grows.
    const bool cutShort = block.Err().Is(errEOF) || block.Err().Is(errUnexpectedEOF);
    o.state = cutShort ? OpenedFile::State::Unfinished : OpenedFile::State::Failed;
    o.err = Error::Wrap(StrCat("unreadable header in ", path), block.Err());
    return o;
  }
  if (Error invalid = ValidateHeader(block.Value().header, now); !invalid.Ok()) {
    o.err = Error::Wrap(StrCat("invalid header in ", path), invalid);
    return o;
  }
  Result<FileInfo> info = file.Info();
  if (!info.Ok()) {
    o.err = info.Err();
    return o;
  }
  o.state = OpenedFile::State::Ready;
  o.dataStart = block.Value().size;
  // The header block may have been read past the size taken with the file's identity, when
  // it grew in between; the records are read up to whichever is further.
  o.size = std::max(info.Value().size, o.dataStart);
  o.device = info.Value().device;
  o.inode = info.Value().inode;
  o.file = std::move(opened).Value();
  return o;
}

}  // namespace kvd::tail
