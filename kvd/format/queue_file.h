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
  // at the first record: OpenQueueFile's Strict policy. On failure nothing stays open.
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

// What an opening of a queue file makes of a header block that cannot be read or fails
// validation, and which files it opens at all.
enum class HeaderPolicy {
  // kvd-dump's: the path is opened as a plain read opens it, whatever it names (a pipe is
  // read as the stream it is), and every failure ends the opening with nothing left open.
  Strict,
  // A check's, which reports what it finds and goes on: only a regular file is opened; it
  // stays open whatever its header holds, so that its bytes can still be looked at, and a
  // header that decodes but fails validation still leads to its records.
  Lenient,
  // A follower's, which waits for what a writer has not made yet: only a regular file is
  // opened, and a missing file and a header block not yet whole are told apart from a bad
  // one.
  Waiting,
};

struct OpenedQueueFile {
  enum class State {
    // The file stands at its first record, its header block read, decoded and valid.
    Ready,
    // Lenient only: the header block was read and decoded but fails validation (`err`);
    // the file stands at its first record all the same.
    Invalid,
    // Waiting only: nothing has the name.
    Missing,
    // Waiting only: the file is empty or shorter than its header block says, as when a
    // writer has just made it.
    Unfinished,
    // The file cannot be opened, or its header block cannot be read or decoded, or, but
    // under Lenient, it fails validation.
    Failed,
  };
  State state = State::Failed;
  // Open when Ready or Invalid; under Lenient also when only the header block failed.
  // Null otherwise.
  std::unique_ptr<File> file;
  // Ready and Invalid: the decoded header, and where the records begin.
  FQueueHeader header;
  int64_t dataStart = 0;
  // Lenient and Waiting, once the file is open: its size and identity then. Under Waiting
  // the size is at least dataStart, for a file that grew while its header block was read.
  int64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  // Why the file is not Ready, in the one wording of each failure, whatever the policy:
  // the file system's error ("open <path>: no such file or directory", "open <path>: is a
  // directory"), "failed to read header size from file '<path>': EOF", "invalid header
  // size <N>", "failed to read header (<n>/<N>) from file '<path>': unexpected EOF",
  // "failed to unmarshal header from file '<path>': <cause>", errInvalidMaxCount,
  // errInvalidTTL.
  Error err;
};

// Opens the queue file at `path` (its name need not follow the naming grammar), reads its
// header block and validates the header at `now` (whole seconds since the Unix epoch, as
// Env::NowSeconds gives it), as `policy` says.
OpenedQueueFile OpenQueueFile(FileSystem& fs, const std::string& path, HeaderPolicy policy, int64_t now);

}  // namespace kvd
