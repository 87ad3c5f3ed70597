#include "kvd/json/payload_kind.h"

#include <cstdint>
#include <cstring>

#include "kvd/coding/coding.h"
#include "kvd/json/pretty.h"

namespace kvd::json {

// Most text payloads are ASCII throughout, so eight bytes at a time are let through while
// none has its top bit set.
bool IsUTF8(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  constexpr std::uint64_t topBits = 0x8080808080808080;
  while (p != end) {
    std::uint64_t word = 0;
    while (end - p >= 8) {
      std::memcpy(&word, p, sizeof word);
      if ((word & topBits) != 0) break;
      p += 8;
    }
    if (p == end) break;
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    const std::size_t length = coding::UTF8Length(p, end);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

PayloadKind KindOf(std::string_view payload) {
  if (payload.empty()) return PayloadKind::Empty;
  if (IsJSONDocument(payload)) return PayloadKind::JSON;
  if (LooksLikeJSONDocument(payload)) return PayloadKind::BrokenJSON;
  return IsUTF8(payload) ? PayloadKind::Text : PayloadKind::Binary;
}

}  // namespace kvd::json
