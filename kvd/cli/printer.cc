#include "kvd/cli/printer.h"

#include "kvd/coding/coding.h"
#include "kvd/str_cat.h"

namespace kvd::cli {

namespace {

// Room past a block for the line that fills it, so that it rarely needs to grow.
constexpr size_t slack = 256;

}  // namespace

Printer::Printer(Sink& out, Sink& err, size_t blockSize) : out_(out), err_(err), blockSize_(blockSize) {
  pending_.reserve(blockSize_ + slack);
}

bool Printer::write(std::string_view bytes) {
  if (Error err = out_.Write(bytes)) {
    writeError_ = err;
    (void)err_.Write(StrCat("failed to write output: ", err.Message(), "\n"));
    return false;
  }
  return true;
}

bool Printer::Flush() {
  if (Failed()) return false;
  if (pending_.empty()) return true;
  const bool ok = write(pending_);
  pending_.clear();
  // A huge line appended in place is not worth its memory once it is written.
  if (pending_.capacity() > 2 * blockSize_ + slack) {
    std::string().swap(pending_);
    pending_.reserve(blockSize_ + slack);
  }
  return ok;
}

bool Printer::EndLine() {
  if (Failed()) return false;
  pending_.push_back('\n');
  return maybeFlush();
}

Error Printer::FlushError() { return Flush() ? Error() : writeError_; }

bool Printer::maybeFlush() { return pending_.size() < blockSize_ ? true : Flush(); }

bool Printer::Line(std::string_view line) {
  if (Failed()) return false;
  if (blockSize_ > 0 && line.size() >= blockSize_) {
    // A line larger than a block goes out directly rather than through a copy.
    if (!Flush() || !write(line)) return false;
  } else {
    pending_.append(line);
  }
  pending_.push_back('\n');
  return maybeFlush();
}

bool Printer::RecordLine(int64_t number, int64_t offset, int64_t length) {
  if (Failed()) return false;
  // One line per record, so it is put together in place rather than piece by piece.
  char line[80];
  char* p = coding::EncodeBytes(line, "#");
  p = coding::EncodeBytes(coding::EncodeDecimal(p, number), " offset=");
  p = coding::EncodeBytes(coding::EncodeDecimal(p, offset), " length=");
  p = coding::EncodeBytes(coding::EncodeDecimal(p, length), "\n");
  pending_.append(line, static_cast<size_t>(p - line));
  return maybeFlush();
}

void Printer::Diagnostic(std::string_view line) {
  Flush();
  (void)err_.Write(StrCat(line, "\n"));
}

}  // namespace kvd::cli
