// UTF-8 helpers shared by the JSON reader and the payload decision.
#pragma once

#include <cstddef>

namespace kvd::json {

// What a byte that starts no valid UTF-8 sequence, or a surrogate escape without its
// partner, turns into: U+FFFD.
inline constexpr char replacementCharacter[] = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence that starts at p, or 0 when none starts there:
// a stray continuation byte, a sequence cut short (also by `end`), an overlong form, an
// encoded surrogate, a code point above U+10FFFF.
inline std::size_t utf8SequenceLength(const char* p, const char* end) {
  const auto byte = [p](int i) { return static_cast<unsigned char>(p[i]); };
  const auto continuation = [&byte](int i) { return (byte(i) & 0xC0) == 0x80; };
  const unsigned char lead = byte(0);
  const std::ptrdiff_t available = end - p;
  if (lead < 0x80) return 1;
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) return available >= 2 && continuation(1) ? 2 : 0;
  if (lead < 0xF0) {
    if (available < 3) return 0;
    // E0 would be overlong below A0; ED would encode a surrogate from A0 on.
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return byte(1) >= low && byte(1) <= high && continuation(2) ? 3 : 0;
  }
  if (lead < 0xF5) {
    if (available < 4) return 0;
    // F0 would be overlong below 90; F4 would pass U+10FFFF from 90 on.
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return byte(1) >= low && byte(1) <= high && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

// Writes the UTF-8 form of a code point that is not a surrogate and at most U+10FFFF at
// `out`, which has room for four bytes; returns its end.
inline char* putUTF8(char32_t cp, char* out) {
  const auto unit = [](char32_t bits) { return static_cast<char>(bits); };
  if (cp < 0x80) {
    *out++ = unit(cp);
  } else if (cp < 0x800) {
    *out++ = unit(0xC0 | (cp >> 6));
    *out++ = unit(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = unit(0xE0 | (cp >> 12));
    *out++ = unit(0x80 | ((cp >> 6) & 0x3F));
    *out++ = unit(0x80 | (cp & 0x3F));
  } else {
    *out++ = unit(0xF0 | (cp >> 18));
    *out++ = unit(0x80 | ((cp >> 12) & 0x3F));
    *out++ = unit(0x80 | ((cp >> 6) & 0x3F));
    *out++ = unit(0x80 | (cp & 0x3F));
  }
  return out;
}

}  // namespace kvd::json
