// What a payload is, as the check's statistics and the JSON Lines records tell it.
#pragma once

#include <string_view>

namespace kvd::json {

// Each payload is exactly one of these.
enum class PayloadKind {
  // An object or array that reads as JSON by the reading rules (IsJSONDocument).
  JSON,
  // Starts like an object or array (LooksLikeJSONDocument) but does not read.
  BrokenJSON,
  // Valid UTF-8, not empty, and neither of the above.
  Text,
  // Neither of the above and not valid UTF-8.
  Binary,
  // No bytes at all.
  Empty,
};

PayloadKind KindOf(std::string_view payload);

// Whether every byte is part of a well-formed UTF-8 sequence: what tells text from binary.
bool IsUTF8(std::string_view text);

}  // namespace kvd::json
