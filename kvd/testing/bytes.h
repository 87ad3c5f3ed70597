// Byte strings for tests, written the way they are easiest to read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kvd::testing {

// Bytes from hexadecimal text; blanks are ignored ("00 00 00 13").
inline std::string Hex(std::string_view hex) {
  std::string out;
  int pending = -1;
  for (char c : hex) {
    if (c == ' ') continue;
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

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace kvd::testing
