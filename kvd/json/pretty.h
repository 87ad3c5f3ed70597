// Re-indenting of payloads that are JSON objects or arrays, for the listing.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kvd::json {

// How many objects and arrays may be open at once, the outermost one included.
inline constexpr int maxJSONDepth = 10000;

// Where indented text goes as it is written: called with each piece of it in order; false
// stops the writing. A piece is valid only during the call.
using TextOut = std::function<bool(std::string_view)>;

// When the payload is a JSON object or array by the reading rules, writes the indented
// document (no trailing newline) to `out` and returns true; otherwise writes nothing and
// returns false. The text goes out piece by piece as it is written and is never held
// whole: a small document nested deep can have gigabytes of indentation. When `out`
// stops the writing, the result is still true, the payload being a document.
//
// The whole payload is checked before anything is written. A small payload is read into
// a tree and written from it; a large one is written as it is read a second time, and
// what is held beside it is where its larger member values end (marked by the check)
// and the keys of the objects open at once, so that the memory of the call stays within
// twice the payload's size whatever its values. Neither way recurses over the nesting,
// and both take time in proportion to the payload and to the sorting of each object's
// keys.
bool PrintPrettyJSON(std::string_view payload, const TextOut& out);

// PrintPrettyJSON written the second way above whatever the payload's size, which must
// print the same: for the tests and the fuzzer.
bool PrintPrettyJSONFromText(std::string_view payload, const TextOut& out);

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
