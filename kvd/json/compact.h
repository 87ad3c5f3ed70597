// The compact form of a stored JSON document, for JSON Lines: the document as it was
// written, less the whitespace between its tokens.
#pragma once

#include <string>
#include <string_view>

namespace kvd::json {

// Appends `document`, with the whitespace outside its strings removed and every other
// byte as it stands, to *out and returns true when that text is JSON that every strict
// reader takes, and takes alike. Otherwise returns false and leaves *out as it was: the
// reading rules let through a few things such a reader would refuse or read its own way,
// and a line of JSON Lines must not hold them:
//   - byte order marks before the document, which no JSON text may hold outside a string
//     and which are no whitespace that could go;
//   - invalid UTF-8 in strings, which the reading rules take as U+FFFD;
//   - an escaped surrogate that is not half of a pair, which some readers refuse and
//     others replace.
// Duplicate names in an object stay as they stand: the grammar allows them, and readers
// keep the last one, as the listing does.
//
// `document` must be a payload that KindOf calls JSON; for any other text the result
// tells nothing, though it costs no more than for a document. Takes one pass without
// recursion, and room for the document's size more in *out.
bool AppendCompactDocument(std::string_view document, std::string* out);

}  // namespace kvd::json
