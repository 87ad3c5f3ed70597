// The escapes of JSON strings: checked and decoded by the reader, and decoded again by
// whatever reads a string that was kept as it stands in the source.
#pragma once

#include <string>
#include <string_view>

namespace kvd::json {

// Decodes the escape whose backslash comes just before p, in text that ends at `end`:
// writes the character's UTF-8 (at most four bytes) at *out, which moves on, and returns
// the position after the escape, or nullptr when the text there is no escape by the
// rules. A high surrogate pairs only with a low one escaped right after it; one that
// stands alone, like a low one alone, decodes as U+FFFD.
const char* DecodeEscape(const char* p, const char* end, char** out);

// The decoded form of a string's text as it stands between its quotation marks, which
// must have been read as valid: escapes decoded, invalid UTF-8 replaced by U+FFFD.
std::string DecodeStringText(std::string_view text);

}  // namespace kvd::json
