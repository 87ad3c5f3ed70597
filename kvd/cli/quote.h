// Quoting of user-supplied values inside diagnostics, so that control characters,
// invisible characters and broken UTF-8 stay visible in the message.
#pragma once

#include <string>
#include <string_view>

namespace kvd::cli {

// `text` in double quotes. A quote or backslash gets a backslash before it; bell,
// backspace, form feed, line feed, carriage return, tab and vertical tab become \a \b
// \f \n \r \t \v; other ASCII control characters and every byte that does not belong
// to a valid UTF-8 sequence become \xNN; any other character outside the Unicode
// categories L, M, N, P and S (U+0020 excepted) becomes \uNNNN, or \UNNNNNNNN above
// U+FFFF. Hex digits are lower case. Everything else is copied unchanged.
std::string Quote(std::string_view text);

// `text` as it stands when Quote would change nothing inside the quotes and it holds no
// quotation mark, so that ordinary names and messages print unchanged; else Quote(text).
// For every name and text from outside that reaches a terminal or a report line: a name
// must not be able to move the cursor, retitle the terminal or start a line of its own.
std::string QuoteIfNeeded(std::string_view text);

}  // namespace kvd::cli
