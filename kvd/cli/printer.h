// The dump command's two output streams: the listing, gathered in blocks, and the
// diagnostics, written at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kvd/base/error.h"
#include "kvd/cli/sink.h"

namespace kvd::cli {

// The listing is block-buffered and flushed before every diagnostic, so the two streams
// still interleave in the order of the steps when they go to the same place. A listing
// that cannot be written is reported once ("failed to write output: ...") and every
// later listing write fails at once, so that the run can stop.
class Printer {
 public:
  // `blockSize` 0 writes every line as soon as it is complete. A block should be no larger
  // than a pipe holds: no write is larger than one.
  Printer(Sink& out, Sink& err, size_t blockSize);

  // A listing line; false once the listing can no longer be written. Inline, as the short
  // line is the common case and a listing of small records is mostly these calls.
  bool Line(std::string_view line) {
    if (Failed()) return false;
    if (isLong(line)) return longLine(line);
    pending_.append(line);
    pending_.push_back('\n');
    return maybeFlush();
  }
  // Part of a listing line, to be ended with EndLine: for lines that come in pieces,
  // such as pretty-printed payloads, which may be far too large to gather whole. Text that
  // ends in a line feed of its own, such as a report put together as a JSON line, is whole
  // lines and needs no EndLine.
  bool Append(std::string_view text);
  // Text gathered whole, with no look at its length: for short pieces put together in
  // place, such as a record's line in a listing, where that look costs more than it
  // saves. Text that ends in a line feed of its own needs no EndLine.
  bool AppendShort(std::string_view text) {
    if (Failed()) return false;
    pending_.append(text);
    return maybeFlush();
  }
  // Short text that `put` appends itself to the string it is given, where the listing
  // gathers, sparing the copy that AppendShort would make: for a record's line put
  // together in place, the bulk of a listing of small records. `put` only appends to the
  // string, and nothing keeps it past the call. Text that ends in a line feed of its own
  // needs no EndLine.
  template <typename Put>
  bool AppendInPlace(const Put& put) {
    if (Failed()) return false;
    put(&pending_);
    return maybeFlush();
  }
  bool EndLine();
  // Writes out what the listing has gathered.
  bool Flush();
  // The same as an error value, for callers that speak in errors.
  Error FlushError();

  // Writes a diagnostic line after what the listing has gathered; its own result is not
  // looked at.
  void Diagnostic(std::string_view line);

  bool Failed() const { return !writeError_.Ok(); }
  // What the listing has gathered and not yet written: for tests of where the printer
  // keeps it and how much it holds.
  const std::string& Gathered() const { return pending_; }
  // Whether the listing failed because its reader has gone: a pipe closed at its other end
  // (EPIPE, with SIGPIPE ignored).
  bool Closed() const;
  // From now on a listing whose reader has gone fails without a word: for a command meant
  // to be read through `| head`, which ends quietly then.
  void QuietWhenClosed() { quietWhenClosed_ = true; }

 private:
  // Writes the whole blocks gathered, once there is one.
  bool maybeFlush() { return pending_.size() < blockSize_ || flushBlocks(); }
  bool flushBlocks();
  bool longLine(std::string_view line);
  // Whether text is better written mostly straight from where it is than gathered.
  bool isLong(std::string_view text) const { return blockSize_ > 0 && text.size() >= blockSize_; }
  bool gatherLong(std::string_view text);
  // Gathers text, the long way when it is long.
  bool gather(std::string_view text);
  void shrink();
  // What the gathered text is given room for.
  size_t room() const;
  // Writes to the listing sink, recording and reporting a failure.
  bool write(std::string_view bytes);

  Sink& out_;
  Sink& err_;
  size_t blockSize_;
  std::string pending_;
  Error writeError_;
  bool quietWhenClosed_ = false;
};

}  // namespace kvd::cli
