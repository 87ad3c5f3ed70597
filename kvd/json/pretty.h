// Re-indenting of payloads that are JSON objects or arrays, for the listing.
#pragma once

#include <string>
#include <string_view>

namespace kvd::json {

// How many objects and arrays may be open at once, the outermost one included.
inline constexpr int maxJSONDepth = 10000;

// When the payload is a JSON object or array by the reading rules, replaces *text with
// the indented document (no trailing newline) and returns true. Otherwise leaves *text
// empty and returns false.
bool prettyJSON(std::string_view payload, std::string* text);

// Like prettyJSON, but appends the text to *out; on false *out is as it was.
bool AppendPrettyJSON(std::string_view payload, std::string* out);

// Whether prettyJSON would re-indent the payload, found by the same decision and reading
// rules without writing anything: for callers that only sort payloads into kinds.
bool IsJSONDocument(std::string_view payload);

// Whether the payload starts like a JSON object or array (after the blanks and byte order
// marks that the reading skips), the test that decides whether to try reading it at all:
// a payload that passes it and still fails IsJSONDocument is a broken document.
bool LooksLikeJSONDocument(std::string_view payload);

}  // namespace kvd::json
