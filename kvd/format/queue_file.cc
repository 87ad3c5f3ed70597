/*
 * Takes a queue file's path apart and opens the file with its header decoded. OpenFQueue judges
 * only the text of the path. The descriptor it gives opens the file in OpenRead, which decodes the
 * header block first and then applies the header's limits at the caller's time.
 */
#include "kvd/format/queue_file.h"

#include <array>

#include "kvd/base/path.h"
#include "kvd/base/read_full.h"
#include "kvd/base/str_cat.h"
#include "kvd/coding/coding.h"

namespace kvd {

const Error errInvalidFQueue = Error::New(ErrorCategory::Usage, "src, dst, method should not be empty or contain '.'");
const Error errInvalidMaxCount = Error::New(ErrorCategory::Data, "invalid maxCount");
const Error errInvalidTTL = Error::New(ErrorCategory::Data, "invalid ttl");

Result<FQueue> OpenFQueue(std::string_view path) {
  if (path.empty() || path.front() != '/' || !path.ends_with("log")) return errInvalidFQueue;
  const size_t lastSlash = path.rfind('/');
  const std::string_view name = path.substr(lastSlash + 1);

  // A dot that starts the file name belongs to the source; every other dot separates.
  std::array<size_t, 4> dots{};
  size_t count = 0;
  for (size_t i = 1; i < name.size(); ++i) {
    if (name[i] != '.') continue;
    if (count == dots.size()) return errInvalidFQueue;
    dots[count++] = i;
  }
  if (count != dots.size()) return errInvalidFQueue;

  // Field k lies between dots k and k + 1, so the source has no number here. In
  // "src.dest.method.x.log" the dots are at 3, 8, 15 and 17: field 0 is "dest" and field 1 is
  // "method".
  const auto field = [&](size_t k) { return std::string(name.substr(dots[k] + 1, dots[k + 1] - dots[k] - 1)); };
  return FQueue(CleanPath(path.substr(0, lastSlash + 1)), std::string(name), field(1), field(0));
}

std::string FQueue::String() const {
  // The root already ends in a slash; joining as below would give "//name".
  if (basedir_ == "/") return StrCat("/", name_);
  return StrCat(basedir_, "/", name_);
}

Error ValidateHeader(const FQueueHeader& header, int64_t now) {
  // now + tolerance cannot be formed near the top of the range; nothing lies beyond it.
  const bool tooLate = now <= INT64_MAX - outdateTolerance && header.OutdateTime > now + outdateTolerance;
  // At now = 1000 an OutdateTime of 4600 passes and 4601 fails; one already in the past is
  // accepted.
  if (tooLate) return errInvalidTTL;
  if (header.MaxCount > maxCountLimit) return errInvalidMaxCount;
  return Error();
}

Result<HeaderBlock> ReadHeaderBlock(File& file) {
  std::array<uint8_t, 4> sizeBytes{};
  ReadOutcome r = ReadFull(file, sizeBytes);
  if (!r.err.Ok()) return Error::Wrap(StrCat("failed to read header size from file '", file.Name(), "'"), r.err);

  const auto size = static_cast<int32_t>(coding::DecodeBigEndian32(sizeBytes.data()));
  // The size is taken as signed, so a first byte of 0x80 or more makes it negative and it stops
  // here. The upper limit keeps the block within the fixed array below.
  if (size < 1 || size > maxHeaderSize) return Error::New(ErrorCategory::Data, StrCat("invalid header size ", size));

  std::array<uint8_t, maxHeaderSize> headerBytes{};
  const std::span<uint8_t> block(headerBytes.data(), static_cast<size_t>(size));
  r = ReadFull(file, block);
  if (!r.err.Ok()) {
    return Error::Wrap(StrCat("failed to read header (", r.n, "/", size, ") from file '", file.Name(), "'"), r.err);
  }

  FQueueHeader header;
  if (Error err = UnmarshalFQueueHeader(block, &header); !err.Ok()) {
    return Error::Wrap(StrCat("failed to unmarshal header from file '", file.Name(), "'"), err);
  }
  // The 4 size bytes count too: a header of 10 bytes puts the first record at offset 14.
  return HeaderBlock{header, 4 + static_cast<int64_t>(size)};
}

Result<OpenedFQueue> FQueue::OpenRead(FileSystem& fs, int64_t now) const {
  Result<std::unique_ptr<File>> opened = fs.Open(String());
  if (!opened.Ok()) return opened.Err();
  std::unique_ptr<File> file = std::move(opened).Value();

  // Every way out below that drops `file` closes it.
  Result<HeaderBlock> block = ReadHeaderBlock(*file);
  if (!block.Ok()) return block.Err();
  if (Error err = ValidateHeader(block.Value().header, now); !err.Ok()) return err;
  return OpenedFQueue{std::move(file), std::move(block).Value().header};
}

}  // namespace kvd
