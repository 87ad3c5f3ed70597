#include "kvd/cli/quote.h"

#include <unicode/uchar.h>

#include <cstddef>
#include <cstdint>

namespace kvd::cli {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The code point that starts `text`, with its length in bytes, or a length of 0 when
// no well-formed UTF-8 sequence starts there (stray continuation bytes, cut-short
// sequences, overlong forms, encoded surrogates and values above U+10FFFF).
struct Decoded {
  char32_t code_point = 0;
  size_t length = 0;
};

Decoded DecodeUtf8(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1};

  size_t length = 0;
  char32_t cp = 0;
  // The narrowest valid second byte differs by lead byte; that rules out overlong
  // forms, surrogates and code points past U+10FFFF without decoding first.
  uint8_t second_min = 0x80;
  uint8_t second_max = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0Fu;
    if (lead == 0xE0) second_min = 0xA0;
    if (lead == 0xED) second_max = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07u;
    if (lead == 0xF0) second_min = 0x90;
    if (lead == 0xF4) second_max = 0x8F;
  } else {
    return {};
  }
  if (text.size() < length) return {};
  for (size_t i = 1; i < length; ++i) {
    const uint8_t b = byte(i);
    const uint8_t lo = i == 1 ? second_min : uint8_t{0x80};
    const uint8_t hi = i == 1 ? second_max : uint8_t{0xBF};
    if (b < lo || b > hi) return {};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return {cp, length};
}

bool IsPrintable(char32_t cp) {
  if (cp == U' ') return true;
  constexpr uint32_t kPrintableCategories =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & kPrintableCategories) != 0;
}

void AppendHex(std::string& out, char32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out.push_back(kHexDigits[(value >> shift) & 0xFu]);
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    const Decoded d = DecodeUtf8(text);
    if (d.length == 0) {
      out += "\\x";
      AppendHex(out, static_cast<uint8_t>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    const char32_t cp = d.code_point;
    if (cp == U'"' || cp == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (IsPrintable(cp)) {
      out.append(text.substr(0, d.length));
    } else {
      switch (cp) {
        case U'\a': out += "\\a"; break;
        case U'\b': out += "\\b"; break;
        case U'\f': out += "\\f"; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'\t': out += "\\t"; break;
        case U'\v': out += "\\v"; break;
        default:
          // \xNN stands for one byte, so only the one-byte controls can use it; a
          // C1 control such as U+0085 is two bytes and is written like any other
          // unprintable character, which keeps it apart from a stray byte 0x85.
          if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            AppendHex(out, cp, 2);
          } else if (cp <= 0xFFFF) {
            out += "\\u";
            AppendHex(out, cp, 4);
          } else {
            out += "\\U";
            AppendHex(out, cp, 8);
          }
      }
    }
    text.remove_prefix(d.length);
  }
  out.push_back('"');
  return out;
}

}  // namespace kvd::cli
