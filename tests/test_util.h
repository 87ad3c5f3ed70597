// Small helpers shared by the tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kvd::testing {

// Bytes from hexadecimal text; blanks are ignored ("00 00 00 13").
inline std::string Hex(std::string_view hex) {
  std::string out;
  // Holds the high digit until its partner arrives. The marker is -1 because 0 is a real digit.
  int pending = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    // Digits sort below letters in ASCII, and setting bit 0x20 folds upper case into lower, so 'E'
    // and 'e' both give 14.
    const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<char>(pending * 16 + v));
      pending = -1;
    }
  }
  return out;
}

// The span borrows the characters, so the string behind it must outlive it.
inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline std::string BigEndian32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

inline std::string BigEndian64(uint64_t v) { return BigEndian32(static_cast<uint32_t>(v >> 32)) + BigEndian32(static_cast<uint32_t>(v)); }

// One framed record.
inline std::string Record(std::string_view payload) {
  // The length is four raw bytes between the tildes: "abc" becomes 7E 00 00 00 03 7E 61 62 63.
  return "~" + BigEndian32(static_cast<uint32_t>(payload.size())) + "~" + std::string(payload);
}

// The header block of version 1, maxCount 1000, createdTime 1700000000, outdateTime 1700003600.
inline std::string ExampleHeaderBlock() {
  // The first four bytes give the length of the rest, 0x13 = 19. E8 07 is 1000, low seven bits
  // first: 0x68 + 7 * 128.
  return Hex("00 00 00 13  08 01 50 E8 07 A0 01 80 E2 CF AA 06 A8 01 90 FE CF AA 06");
}

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kvd-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // Restores access a test may have taken away, which would block the removal. The error_code
    // overloads report failure without throwing from the destructor.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the directory while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Write(std::string_view name, std::string_view bytes) const {
    const std::string p = path_ + "/" + std::string(name);
    // The temporary stream closes at the end of this statement, so the bytes are flushed before
    // the path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

 private:
  std::string path_;
};

inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace kvd::testing
