#include "kvd/cli/printer.h"

#include <algorithm>
#include <cerrno>

#include "kvd/base/str_cat.h"

namespace kvd::cli {

namespace {

// Room past a block for the short text put together in place that ends one.
constexpr size_t slack = 256;

}  // namespace

// The gathered text is short of a block before each line, and a line gathered is shorter
// than a block: two blocks hold them without ever growing, which would copy what is
// gathered, and shrinking back after the write would copy it again.
Printer::Printer(Sink& out, Sink& err, size_t blockSize) : out_(out), err_(err), blockSize_(blockSize) {
  pending_.reserve(room());
}

// No write is larger than a block, which is a pipe's capacity: a larger one into a pipe
// would block part-way and wake the reader for every piece the pipe takes.
bool Printer::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::string_view piece = blockSize_ > 0 ? bytes.substr(0, blockSize_) : bytes;
    if (Error err = out_.Write(piece); !err.Ok()) {
      writeError_ = err;
      if (!(quietWhenClosed_ && Closed())) (void)err_.Write(StrCat("failed to write output: ", err.Message(), "\n"));
      return false;
    }
    bytes.remove_prefix(piece.size());
  }
  return true;
}

bool Printer::Flush() {
  if (Failed()) return false;
  if (pending_.empty()) return true;
  const bool ok = write(pending_);
  pending_.clear();
  shrink();
  return ok;
}

size_t Printer::room() const { return 2 * blockSize_ + slack; }

// A huge line appended in place is not worth its memory once it is written.
void Printer::shrink() {
  if (pending_.capacity() <= room()) return;
  std::string rest;
  rest.reserve(room());
  rest.append(pending_);
  pending_.swap(rest);
}

bool Printer::EndLine() {
  if (Failed()) return false;
  pending_.push_back('\n');
  return maybeFlush();
}

bool Printer::Closed() const { return writeError_.SystemCode() == EPIPE; }

Error Printer::FlushError() { return Flush() ? Error() : writeError_; }

// Only whole blocks go out; the rest waits for the next line. So every write of a long
// listing is exactly one block.
bool Printer::flushBlocks() {
  if (blockSize_ == 0) return Flush();
  const size_t whole = pending_.size() - pending_.size() % blockSize_;
  const bool ok = write(std::string_view(pending_).substr(0, whole));
  pending_.erase(0, whole);
  shrink();
  return ok;
}

// Text larger than a block goes out mostly straight from where it is: the gathered block
// is topped up from it, its whole blocks follow, and its tail is kept, so the writes stay
// whole blocks.
bool Printer::gatherLong(std::string_view text) {
  const size_t topUp = std::min(text.size(), (blockSize_ - pending_.size() % blockSize_) % blockSize_);
  pending_.append(text.substr(0, topUp));
  text.remove_prefix(topUp);
  if (!pending_.empty() && !write(pending_)) return false;
  pending_.clear();
  const size_t whole = text.size() - text.size() % blockSize_;
  if (!write(text.substr(0, whole))) return false;
  pending_.append(text.substr(whole));
  return true;
}

// Inline, so that a short line, the common case, costs no call.
inline bool Printer::gather(std::string_view text) {
  if (isLong(text)) return gatherLong(text);
  pending_.append(text);
  return true;
}

bool Printer::Append(std::string_view text) { return !Failed() && gather(text) && maybeFlush(); }

bool Printer::longLine(std::string_view line) {
  if (!gatherLong(line)) return false;
  pending_.push_back('\n');
  return maybeFlush();
}

void Printer::Diagnostic(std::string_view line) {
  Flush();
  (void)err_.Write(StrCat(line, "\n"));
}

}  // namespace kvd::cli
