#include "kvd/cli/printer.h"

#include <charconv>
#include <cstring>

#include "kvd/str_cat.h"

namespace kvd::cli {

namespace {

// Room past a block for the line that fills it, so that it rarely needs to grow.
constexpr size_t kSlack = 256;

}  // namespace

Printer::Printer(Sink& out, Sink& err, size_t block_size) : out_(out), err_(err), block_size_(block_size) {
  pending_.reserve(block_size_ + kSlack);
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
  // A huge line appended in place is not worth its memory once it is written.
  if (pending_.capacity() > 2 * block_size_ + kSlack) {
    std::string().swap(pending_);
    pending_.reserve(block_size_ + kSlack);
  }
  return ok;
}

bool Printer::EndLine() {
  if (failed()) return false;
  pending_.push_back('\n');
  return MaybeFlush();
}

Error Printer::FlushError() { return Flush() ? Error() : write_error_; }

bool Printer::MaybeFlush() { return pending_.size() < block_size_ ? true : Flush(); }

bool Printer::Line(std::string_view line) {
  if (failed()) return false;
  if (block_size_ > 0 && line.size() >= block_size_) {
    // A line larger than a block goes out directly rather than through a copy.
    if (!Flush() || !Write(line)) return false;
  } else {
    pending_.append(line);
  }
  pending_.push_back('\n');
  return MaybeFlush();
}

namespace {

// Appends `s` at `p`; the caller has made room.
char* Put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// Decimal digits of a count or an offset, which are never negative here, written in
// place two at a time from a table: formatting these numbers is a large part of what a
// listing of a million small records costs.
char* Put(char* p, int64_t v) {
  if (v < 0) return std::to_chars(p, p + 20, v).ptr;
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  auto u = static_cast<uint64_t>(v);
  int digits = 1;
  for (uint64_t rest = u; rest >= 10; rest /= 10) ++digits;
  char* const end = p + digits;
  char* d = end;
  while (u >= 100) {
    const auto pair = static_cast<size_t>(u % 100) * 2;
    u /= 100;
    *--d = kPairs[pair + 1];
    *--d = kPairs[pair];
  }
  if (u >= 10) {
    *--d = kPairs[u * 2 + 1];
    *--d = kPairs[u * 2];
  } else {
    *--d = static_cast<char>('0' + u);
  }
  return end;
}

}  // namespace

bool Printer::RecordLine(int64_t number, int64_t offset, int64_t length) {
  if (failed()) return false;
  // One line per record, so it is put together in place rather than piece by piece.
  char line[80];
  char* p = Put(line, "#");
  p = Put(Put(p, number), " offset=");
  p = Put(Put(p, offset), " length=");
  p = Put(Put(p, length), "\n");
  pending_.append(line, static_cast<size_t>(p - line));
  return MaybeFlush();
}

void Printer::Diagnostic(std::string_view line) {
  Flush();
  (void)err_.Write(StrCat(line, "\n"));
}

}  // namespace kvd::cli
