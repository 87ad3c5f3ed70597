#include "kvd/cli/quote.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "kvd/coding/coding.h"

namespace kvd::cli {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

bool isPrintable(char32_t cp) {
  if (cp == U' ') return true;
  constexpr uint32_t printableCategories = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & printableCategories) != 0;
}

void appendHex(std::string* out, char32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out->push_back(hexDigits[(value >> shift) & 0xFu]);
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    const coding::DecodedUTF8 d = coding::DecodeUTF8(text);
    if (d.length == 0) {
      out += "\\x";
      appendHex(&out, static_cast<uint8_t>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    const char32_t cp = d.codePoint;
    if (cp == U'"' || cp == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (isPrintable(cp)) {
      out.append(text.substr(0, d.length));
    } else {
      switch (cp) {
        case U'\a':
          out += "\\a";
          break;
        case U'\b':
          out += "\\b";
          break;
        case U'\f':
          out += "\\f";
          break;
        case U'\n':
          out += "\\n";
          break;
        case U'\r':
          out += "\\r";
          break;
        case U'\t':
          out += "\\t";
          break;
        case U'\v':
          out += "\\v";
          break;
        default:
          // \xNN stands for one byte, so only the one-byte controls can use it; a
          // C1 control such as U+0085 is two bytes and is written like any other
          // unprintable character, which keeps it apart from a stray byte 0x85.
          if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            appendHex(&out, cp, 2);
          } else if (cp <= 0xFFFF) {
            out += "\\u";
            appendHex(&out, cp, 4);
          } else {
            out += "\\U";
            appendHex(&out, cp, 8);
          }
      }
    }
    text.remove_prefix(d.length);
  }
  out.push_back('"');
  return out;
}

std::string QuoteIfNeeded(std::string_view text) {
  // Printable ASCII is what nearly every name holds, and needs no look at the code points.
  const bool plain =
      std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
  if (plain) return std::string(text);
  std::string quoted = Quote(text);
  const std::string_view inside = std::string_view(quoted).substr(1, quoted.size() - 2);
  if (inside == text && text.find('"') == std::string_view::npos) return std::string(text);
  return quoted;
}

}  // namespace kvd::cli
