#include "kvd/json/escape.h"

#include "kvd/coding/coding.h"

namespace kvd::json {
namespace {

// Writes *unit only on success. Each digit shifts the earlier ones up four bits, so 00e9 gives 14
// * 16 + 9 = 233.
bool readHex4(const char* p, const char* end, char32_t* unit) {
  if (end - p < 4) return false;
  char32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    char32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<char32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<char32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<char32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    value = value << 4 | digit;
  }
  *unit = value;
  return true;
}

}  // namespace

const char* DecodeEscape(const char* p, const char* end, char** out) {
  if (p == end) return nullptr;
  const char c = *p++;
  char decoded = 0;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      decoded = c;
      break;
    case 'b':
      decoded = '\b';
      break;
    case 'f':
      decoded = '\f';
      break;
    case 'n':
      decoded = '\n';
      break;
    case 'r':
      decoded = '\r';
      break;
    case 't':
      decoded = '\t';
      break;
    case 'u':
      break;
    default:
      return nullptr;
  }
  if (c != 'u') {
    *(*out)++ = decoded;
    return p;
  }

  char32_t unit = 0;
  // Every nullptr return comes before anything is written, so a refused escape leaves *out
  // unmoved.
  if (!readHex4(p, end, &unit)) return nullptr;
  p += 4;
  const bool high = unit >= 0xD800 && unit <= 0xDBFF;
  const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
  if (!high && !low) {
    *out = coding::EncodeUTF8(*out, unit);
    return p;
  }
  // A high surrogate pairs only with a low one escaped right after it; anything else
  // after it is read on its own, and it stands alone.
  char32_t next = 0;
  if (high && end - p >= 6 && p[0] == '\\' && p[1] == 'u' && readHex4(p + 2, end, &next) && next >= 0xDC00 &&
      next <= 0xDFFF) {
    *out = coding::EncodeUTF8(*out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
    return p + 6;
  }
  *out = coding::EncodeBytes(*out, coding::replacementCharacter);
  return p;
}

std::string DecodeStringText(std::string_view text) {
  std::string decoded;
  // Escapes shrink when decoded, so only invalid bytes, one becoming three, can outgrow this
  // reservation.
  decoded.reserve(text.size());
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    const auto b = static_cast<unsigned char>(*p);
    if (b == '\\') {
      char bytes[coding::maxUtF8Length];
      char* out = bytes;
      p = DecodeEscape(p + 1, end, &out);
      decoded.append(bytes, out);
    } else if (b < 0x80) {
      decoded.push_back(*p++);
    } else if (const std::size_t n = coding::UTF8Length(p, end); n != 0) {
      decoded.append(p, n);
      p += n;
    } else {
      // Moving on by a single byte keeps a good character that follows: C3 41 gives U+FFFD and
      // then A.
      decoded.append(coding::replacementCharacter);
      ++p;
    }
  }
  return decoded;
}

}  // namespace kvd::json
