// The members of the reports' JSON objects, written alike by every command: a value that
// is missing is null, never left out, so that every object of a kind has the same members.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kvd/json/stream_writer.h"

namespace kvd::json {

// The names say the type: an integer would silently pass for a bool through one
// overloaded name.
void NumberMember(StreamWriter& w, std::string_view name, std::optional<int64_t> value);
void TextMember(StreamWriter& w, std::string_view name, std::optional<std::string_view> text);
void BoolMember(StreamWriter& w, std::string_view name, bool value);

// A path, and beside it, as `<name>_bytes`, its exact bytes in base64 when they are not
// valid UTF-8: the string then holds U+FFFD for what it cannot show, and two different
// files could read alike.
void PathMember(StreamWriter& w, std::string_view name, std::optional<std::string_view> path);

}  // namespace kvd::json
