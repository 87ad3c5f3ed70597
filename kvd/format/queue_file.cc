#include "kvd/format/queue_file.h"

#include <algorithm>
#include <array>
#include <utility>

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

namespace {

// Reads and decodes the header block from `file`, which stands at its first byte, and
// leaves the file just past it: exact reads, no byte past the block consumed.
Result<HeaderBlock> readHeaderBlock(File& file) {
  std::array<uint8_t, 4> sizeBytes{};
  ReadOutcome r = ReadFull(file, sizeBytes);
  if (!r.err.Ok()) return Error::Wrap(StrCat("failed to read header size from file '", file.Name(), "'"), r.err);

  const auto size = static_cast<int32_t>(coding::DecodeBigEndian32(sizeBytes.data()));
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
  return HeaderBlock{header, 4 + static_cast<int64_t>(size)};
}

using State = OpenedQueueFile::State;

OpenedQueueFile failed(State state, Error err) {
  OpenedQueueFile o;
  o.state = state;
  o.err = std::move(err);
  return o;
}

}  // namespace

OpenedQueueFile OpenQueueFile(FileSystem& fs, const std::string& path, HeaderPolicy policy, int64_t now) {
  const bool strict = policy == HeaderPolicy::Strict;
  const bool waiting = policy == HeaderPolicy::Waiting;
  // Only kvd-dump reads whatever the name stands for; a checked or followed file that is a
  // FIFO must not make the command wait.
  Result<std::unique_ptr<File>> opened = strict ? fs.Open(path) : fs.OpenRegular(path);
  if (!opened.Ok()) {
    const bool missing = waiting && opened.Err().Category() == ErrorCategory::NotFound;
    return failed(missing ? State::Missing : State::Failed, opened.Err());
  }
  OpenedQueueFile o;
  File& file = *opened.Value();
  if (!strict) {
    // Taken before the header block is read: the end of the data is where the file ended
    // when it was opened.
    Result<FileInfo> info = file.OpenedInfo() != nullptr ? Result<FileInfo>(*file.OpenedInfo()) : file.Info();
    if (!info.Ok()) return failed(State::Failed, info.Err());
    o.size = info.Value().size;
    o.device = info.Value().device;
    o.inode = info.Value().inode;
  }
  // Every way out below that drops `opened` closes the file.
  Result<HeaderBlock> block = readHeaderBlock(file);
  if (block.Ok() && policy == HeaderPolicy::Lenient && block.Value().size > o.size) {
    // Only a file that grew since its size was taken lets a header be read past that size.
    block = Error::Wrap(StrCat("failed to read header from file '", path, "': it held ", o.size, " bytes when opened"),
                        errUnexpectedEOF);
  }
  if (!block.Ok()) {
    // Only a short read can be a header still being written; a size out of range or bytes
    // that do not decode stay bad however the file grows.
    const bool cutShort = block.Err().Is(errEOF) || block.Err().Is(errUnexpectedEOF);
    if (policy != HeaderPolicy::Lenient)
      return failed(waiting && cutShort ? State::Unfinished : State::Failed, block.Err());
    o.err = block.Err();
    o.file = std::move(opened).Value();
    return o;
  }
  o.header = block.Value().header;
  o.dataStart = block.Value().size;
  if (waiting) o.size = std::max(o.size, o.dataStart);
  o.state = State::Ready;
  if (Error invalid = ValidateHeader(o.header, now); !invalid.Ok()) {
    if (policy != HeaderPolicy::Lenient) return failed(State::Failed, invalid);
    o.state = State::Invalid;
    o.err = invalid;
  }
  o.file = std::move(opened).Value();
  return o;
}

Result<OpenedFQueue> FQueue::OpenRead(FileSystem& fs, int64_t now) const {
  OpenedQueueFile opened = OpenQueueFile(fs, String(), HeaderPolicy::Strict, now);
  if (opened.state != OpenedQueueFile::State::Ready) return opened.err;
  return OpenedFQueue{std::move(opened.file), std::move(opened.header)};
}

}  // namespace kvd
