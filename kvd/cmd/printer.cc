/*
 * Gathers listing lines in pending_ and hands them to out_ in blocks, with diagnostics going to
 * err_. A failed write is kept in write_error_, and once failed() holds, further lines and flushes
 * are refused.
 */
#include "kvd/cmd/printer.h"

#include "kvd/str_cat.h"

namespace kvd::cmd {

Printer::Printer(Sink& out, Sink& err, size_t block_size) : out_(out), err_(err), block_size_(block_size) {
  pending_.reserve(block_size_ + 64);
}

bool Printer::Write(std::string_view bytes) {
  if (Error err = out_.Write(bytes)) {
    write_error_ = err;
    (void)err_.Write(StrCat("failed to write output: ", err.message(), "\n"));
    return false;
  }
  return true;
}

bool Printer::Flush() {
  if (failed()) return false;
  if (pending_.empty()) return true;
  const bool ok = Write(pending_);
  pending_.clear();
  return ok;
}

Error Printer::FlushError() { return Flush() ? Error() : write_error_; }

bool Printer::MaybeFlush() { return pending_.size() < block_size_ ? true : Flush(); }

bool Printer::Line(std::string_view line) {
  if (failed()) return false;
  // With a block size of 0 this branch is skipped, and MaybeFlush then writes each line at once,
  // since no size is below 0.
  if (block_size_ > 0 && line.size() >= block_size_) {
    // A line larger than a block goes out directly rather than through a copy.
    if (!Flush() || !Write(line)) return false;
  } else {
    pending_.append(line);
  }
  // After a direct write the newline alone waits here for the next flush.
  pending_.push_back('\n');
  return MaybeFlush();
}

bool Printer::RecordLine(int64_t number, int64_t offset, int64_t length) {
  if (failed()) return false;
  StrAppend(pending_, '#', number, " offset=", offset, " length=", length, '\n');
  return MaybeFlush();
}

void Printer::Diagnostic(std::string_view line) {
  // Lines listed so far go out ahead of the diagnostic, which is written even if this flush fails.
  Flush();
  (void)err_.Write(StrCat(line, "\n"));
}

}  // namespace kvd::cmd
