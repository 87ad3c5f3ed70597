// min-listing: the least work that produces kvd-dump's listing of a queue file of text
// records (kvd-dump -pretty=false, header times in UTC), as the yardstick the benchmark
// measures kvd-dump against. Large reads into one buffer, record lines formatted by hand
// into one output buffer, plain write calls. It trusts its input: no naming grammar, no
// header validation, no JSON; the benchmark checks its output against kvd-dump's, byte for
// byte, before it times either.
//   min-listing /abs/dir/src.dest.method.N.log
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t outputBlock = 64 * 1024;  // a pipe's capacity
constexpr uint32_t maxMessageSize = 10 * 1024 * 1024;

std::vector<char> out;

// Writes the whole blocks gathered (everything with `all`), each no larger than a pipe
// holds, and keeps the rest.
void flush(bool all) {
  const size_t upTo = all ? out.size() : out.size() - out.size() % outputBlock;
  for (size_t done = 0; done < upTo;) {
    const ssize_t n = ::write(1, out.data() + done, std::min(upTo - done, outputBlock));
    if (n <= 0) std::_Exit(1);
    done += static_cast<size_t>(n);
  }
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(upTo));
}

void put(std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
  if (out.size() >= outputBlock) flush(false);
}

void putNumber(int64_t v) {
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, v);
  put(std::string_view(digits, static_cast<size_t>(r.ptr - digits)));
}

uint64_t varint(const unsigned char** p) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const unsigned char b = *(*p)++;
    v |= uint64_t{b & 0x7fu} << shift;
    if ((b & 0x80) == 0) return v;
  }
}

// "2025-12-15T12:00:00Z (1765800000)": the civil date of a day count, by the usual
// era arithmetic.
void putTime(int64_t seconds) {
  const int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
  const int64_t secs = seconds - days * 86400;
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2);
  char text[64];
  const int n =
      std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ (", static_cast<long long>(year),
                    static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(secs / 3600),
                    static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  put(std::string_view(text, static_cast<size_t>(n)));
  putNumber(seconds);
  put(")\n");
}

uint32_t bigEndian32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// The file, read a block at a time into one buffer that keeps the bytes not yet used.
class Input {
 public:
  explicit Input(int fd) : fd_(fd), buffer_(readBlock) {}

  // Makes `n` bytes from `at` (a file offset past the bytes dropped so far) available and
  // returns them, or nullptr when the file ends first.
  const unsigned char* Bytes(size_t at, size_t n) {
    if (at + n <= base_ + length_) return buffer_.data() + (at - base_);
    const size_t keep = base_ + length_ - at;
    std::memmove(buffer_.data(), buffer_.data() + (at - base_), keep);
    base_ = at;
    length_ = keep;
    if (buffer_.size() < n) buffer_.resize(n);
    while (length_ < n) {
      const ssize_t got = ::read(fd_, buffer_.data() + length_, buffer_.size() - length_);
      if (got <= 0) return nullptr;
      length_ += static_cast<size_t>(got);
    }
    return buffer_.data();
  }

 private:
  static constexpr size_t readBlock = 128 * 1024;
  int fd_;
  std::vector<unsigned char> buffer_;
  size_t base_ = 0;
  size_t length_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string path = argv[1];
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return 1;
  Input input(fd);
  out.reserve(outputBlock * 2);

  // The header block: its size, then the four fields that the listing shows.
  const unsigned char* sizeBytes = input.Bytes(0, 4);
  if (sizeBytes == nullptr) return 1;
  const size_t headerEnd = 4 + bigEndian32(sizeBytes);
  const unsigned char* header = input.Bytes(4, headerEnd - 4);
  if (header == nullptr) return 1;
  uint64_t maxCount = 0;
  int64_t created = 0;
  int64_t outdate = 0;
  for (const unsigned char* p = header; p < header + (headerEnd - 4);) {
    const uint64_t tag = varint(&p);
    const uint64_t value = varint(&p);
    if (tag == (10 << 3)) maxCount = static_cast<uint32_t>(value);
    if (tag == (20 << 3)) created = static_cast<int64_t>(value);
    if (tag == (21 << 3)) outdate = static_cast<int64_t>(value);
  }
  const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
  const size_t dot1 = name.find('.', 1);
  const size_t dot2 = name.find('.', dot1 + 1);
  const size_t dot3 = name.find('.', dot2 + 1);
  put("File: ");
  put(path);
  put("\nDest: ");
  put(name.substr(dot1 + 1, dot2 - dot1 - 1));
  put("\nMethod: ");
  put(name.substr(dot2 + 1, dot3 - dot2 - 1));
  put("\nHeader.MaxCount: ");
  putNumber(static_cast<int64_t>(maxCount));
  put("\nHeader.CreatedTime: ");
  putTime(created);
  put("Header.OutdateTime: ");
  putTime(outdate);

  int64_t count = 0;
  for (size_t at = headerEnd;;) {
    const unsigned char* p = input.Bytes(at, 6);
    if (p == nullptr) break;
    const uint32_t size = bigEndian32(p + 1);
    if (p[0] != '~' || p[5] != '~' || size > maxMessageSize) break;
    p = input.Bytes(at, 6 + size);
    if (p == nullptr) break;
    char line[80];
    char* q = line;
    *q++ = '#';
    q = std::to_chars(q, line + sizeof line, ++count).ptr;
    std::memcpy(q, " offset=", 8);
    q = std::to_chars(q + 8, line + sizeof line, static_cast<int64_t>(at)).ptr;
    std::memcpy(q, " length=", 8);
    q = std::to_chars(q + 8, line + sizeof line, static_cast<int64_t>(6 + size)).ptr;
    *q++ = '\n';
    out.insert(out.end(), line, q);
    out.insert(out.end(), p + 6, p + 6 + size);
    out.push_back('\n');
    if (out.size() >= outputBlock) flush(false);
    at += 6 + size;
  }
  put("Total messages: ");
  putNumber(count);
  put("\n");
  flush(true);
  return 0;
}
