// Queue files: recognising one by its path, and opening it with its header block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kvd/base/error.h"
#include "kvd/base/file_system.h"
#include "kvd/base/result.h"
#include "kvd/format/kvd.pb.h"

namespace kvd {

// Largest header size N in the header block.
inline constexpr int32_t maxHeaderSize = 32;
// Largest accepted maxCount.
inline constexpr uint32_t maxCountLimit = 1000;
// How far, in seconds, outdateTime may lie after the current time.
inline constexpr int64_t outdateTolerance = 3600;

// The path is not a queue file name, whatever the reason.
extern const Error errInvalidFQueue;
// maxCount is above maxCountLimit.
extern const Error errInvalidMaxCount;
// outdateTime lies more than outdateTolerance after the current time.
extern const Error errInvalidTTL;

struct OpenedFQueue;

// Descriptor of one queue file, made from its path; holds no file.
class FQueue {
 public:
  const std::string& Name() const { return name_; }
  const std::string& Dest() const { return dest_; }
  const std::string& Method() const { return method_; }
  // The full path: the cleaned directory, "/", the file name.
  std::string String() const;

  // Opens the file, reads and checks the header block against the time `now` (whole seconds
  // since the Unix epoch, as Env::NowSeconds gives it), and hands back the file positioned
  // at the first record. On failure nothing stays open.
  Result<OpenedFQueue> OpenRead(FileSystem& fs, int64_t now) const;

 private:
  friend Result<FQueue> OpenFQueue(std::string_view path);
  FQueue(std::string basedir, std::string name, std::string method, std::string dest)
      : basedir_(std::move(basedir)), name_(std::move(name)), method_(std::move(method)), dest_(std::move(dest)) {}

  std::string basedir_;
  std::string name_;
  std::string method_;
  std::string dest_;
};

struct OpenedFQueue {
  std::unique_ptr<File> file;
  FQueueHeader header;
};

// Checks an absolute path against the queue file naming grammar ("/dir/src.dest.method.x.log").
// Touches nothing on disk; fails only with errInvalidFQueue.
Result<FQueue> OpenFQueue(std::string_view path);

// The validity rules of a decoded header at the time `now`.
Error ValidateHeader(const FQueueHeader& header, int64_t now);

// A decoded header block and how many bytes it takes (4 + the header size); the first
// record begins there.
struct HeaderBlock {
  FQueueHeader header;
  int64_t size = 0;
};

// Reads and decodes the header block from `file`, which stands at its first byte, and
// leaves the file just past it. The header is not validated: OpenRead does that, and a
// verifier reports a failed validation without giving up on the records.
Result<HeaderBlock> ReadHeaderBlock(File& file);

}  // namespace kvd
