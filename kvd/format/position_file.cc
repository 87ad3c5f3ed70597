/*
 * Turns a consumer's place in a queue file into 12 bytes and back. The reader has two layers: the
 * one that takes a path opens the file and words the open's errors, then hands the open file to
 * the other, which reads the bytes. The writer encodes the whole position in memory and leaves the
 * replacing to ReplaceFileAtomically.
 */
#include "kvd/format/position_file.h"

#include <array>
#include <cerrno>

#include "kvd/base/atomic_file.h"
#include "kvd/base/read_full.h"
#include "kvd/base/str_cat.h"
#include "kvd/coding/coding.h"

namespace kvd {

Result<Position> ReadPositionFile(FileSystem& fs, const std::string& path) {
  Result<std::unique_ptr<File>> opened = fs.OpenRegular(path);
  if (!opened.Ok()) {
    const Error& err = opened.Err();
    if (err.SystemCode() == EISDIR) {
      return Error::Wrap("failed to read current offset", Error::PathError("read", path, EISDIR));
    }
    // The open looks at the file it opened before handing it out; a failure of that look
    // is the reader's own query of the file.
    if (err.Message().starts_with(StrCat("stat ", path, ": "))) return Error::Wrap("failed to stat pos file", err);
    return err;
  }
  return ReadPosition(*opened.Value());  // closed when `opened` goes, on every way out
}

Result<Position> ReadPosition(File& file) {
  Result<int64_t> size = file.Size();
  if (!size.Ok()) return Error::Wrap("failed to stat pos file", size.Err());
  // An empty file must be caught before the reads, which would report the end of the file. One of
  // 1 to 11 bytes is still an error: 5 bytes fail on the offset, 10 on the count.
  if (size.Value() == 0) return Position{};

  std::array<uint8_t, 8> offset{};
  if (ReadOutcome r = ReadFull(file, offset); !r.err.Ok()) return Error::Wrap("failed to read current offset", r.err);
  std::array<uint8_t, 4> count{};
  if (ReadOutcome r = ReadFull(file, count); !r.err.Ok()) {
    return Error::Wrap("failed to read processed events count", r.err);
  }
  return Position{static_cast<int64_t>(coding::DecodeBigEndian64(offset.data())),
                  coding::DecodeBigEndian32(count.data())};
}

std::array<uint8_t, 12> EncodePosition(const Position& position) {
  std::array<uint8_t, 12> bytes{};
  char* out = reinterpret_cast<char*>(bytes.data());
  // The inner call returns where its 8 bytes end, and the count goes there. Offset 258 with count
  // 3 gives 00 00 00 00 00 00 01 02 00 00 00 03.
  coding::EncodeBigEndian32(coding::EncodeBigEndian64(out, static_cast<uint64_t>(position.currentOffset)),
                            position.processedEvents);
  return bytes;
}

Error WritePositionFile(FileSystem& fs, const std::string& path, const Position& position,
                        const PositionWriteChecks& checks) {
  ReplaceOptions careful;
  careful.followSymlink = true;
  careful.refuseHardLinks = true;
  careful.keepOwner = true;
  careful.readBack = true;
  careful.beforeRename = checks.beforeRename;
  careful.afterRename = checks.afterRename;
  return ReplaceFileAtomically(fs, path, EncodePosition(position), careful);
}

}  // namespace kvd
