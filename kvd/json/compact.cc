#include "kvd/json/compact.h"

#include <array>
#include <cstring>

#include "kvd/coding/coding.h"
#include "kvd/json/scan.h"

namespace kvd::json {
namespace {

// What a byte outside strings does to the compact form.
enum class Outside : unsigned char {
  Copy,
  Drop,
  Quote,
  Refuse
};

constexpr std::array<Outside, 256> outsideClasses = [] {
  std::array<Outside, 256> table{};
  for (int b = 0x80; b < 0x100; ++b) table[static_cast<std::size_t>(b)] = Outside::Refuse;
  for (const char c : {' ', '\t', '\n', '\r'}) table[static_cast<unsigned char>(c)] = Outside::Drop;
  table['"'] = Outside::Quote;
  return table;
}();

// The UTF-16 unit of the four hexadecimal digits at p, or a value above 0xFFFF when they
// are not four such digits.
char32_t hexUnit(const char* p, const char* end) {
  if (end - p < 4) return 0x10000;
  char32_t unit = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    char32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<char32_t>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      digit = static_cast<char32_t>((c | 0x20) - 'a' + 10);
    } else {
      return 0x10000;
    }
    unit = unit << 4 | digit;
  }
  return unit;
}

bool isHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The length of the escape that starts at the backslash at p, when it may stand in the
// compact form: a surrogate escape only together with its other half.
std::size_t escapeLength(const char* p, const char* end) {
  if (end - p < 2) return 0;
  if (p[1] != 'u') return 2;
  const char32_t unit = hexUnit(p + 2, end);
  if (unit > 0xFFFF || isLowSurrogate(unit)) return 0;
  if (!isHighSurrogate(unit)) return 6;
  if (end - p < 12 || p[6] != '\\' || p[7] != 'u' || !isLowSurrogate(hexUnit(p + 8, end))) return 0;
  return 12;
}

// Copies the rest of a string after its opening quotation mark, the closing one included,
// and returns the position after it; nullptr when the string may not stand as it is.
const char* copyString(const char* p, const char* end, char** out) {
  // The compact form is never longer than the text up to where it has got, so the room
  // for the whole text has a block to spare wherever the copy is.
  const auto haveRoom = [](char* at) { return at; };
  for (;;) {
    if (!CopyPlain(&p, end, out, haveRoom)) return nullptr;
    const auto b = static_cast<unsigned char>(*p);
    std::size_t length = 1;
    if (b == '"') {
      *(*out)++ = '"';
      return p + 1;
    }
    if (b == '\\') {
      length = escapeLength(p, end);
    } else if (b >= 0x80) {
      length = coding::UTF8Length(p, end);
    } else if (b < 0x20) {
      length = 0;  // The reading rules refuse these already.
    }
    if (length == 0) return nullptr;
    std::memcpy(*out, p, length);
    *out += length;
    p += length;
  }
}

}  // namespace

bool AppendCompactDocument(std::string_view document, std::string* out) {
  const std::size_t start = out->size();
  out->resize(start + document.size() + blockSize);
  char* o = out->data() + start;
  const char* p = document.data();
  const char* const end = p + document.size();
  while (p != end) {
    switch (outsideClasses[static_cast<unsigned char>(*p)]) {
      case Outside::Copy:
        *o++ = *p++;
        break;
      case Outside::Drop:
        ++p;
        break;
      case Outside::Quote:
        *o++ = *p++;
        p = copyString(p, end, &o);
        if (p == nullptr) {
          out->resize(start);
          return false;
        }
        break;
      case Outside::Refuse:
        out->resize(start);
        return false;
    }
  }
  out->resize(static_cast<std::size_t>(o - out->data()));
  return true;
}

}  // namespace kvd::json
