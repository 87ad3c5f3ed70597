/*
 * Each helper writes a key and then its value straight to the caller's writer, so members appear
 * in call order; PathMember writes two.
 */
#include "kvd/json/members.h"

#include <string>

#include "absl/strings/escaping.h"
#include "kvd/json/payload_kind.h"

namespace kvd::json {

void NumberMember(StreamWriter& w, std::string_view name, std::optional<int64_t> value) {
  w.Key(name);
  // Tests presence, not the number: a zero is written as 0.
  value ? w.Int(*value) : w.Null();
}

void TextMember(StreamWriter& w, std::string_view name, std::optional<std::string_view> text) {
  w.Key(name);
  text ? w.String(*text) : w.Null();
}

void BoolMember(StreamWriter& w, std::string_view name, bool value) {
  w.Key(name);
  w.Bool(value);
}

void PathMember(StreamWriter& w, std::string_view name, std::optional<std::string_view> path) {
  TextMember(w, name, path);
  w.Key(std::string(name) + "_bytes");
  // An empty path counts as valid UTF-8, so its bytes are null like a missing path's; only the
  // text member tells "" from null.
  if (path && !IsUTF8(*path)) {
    w.String(absl::Base64Escape(absl::string_view(path->data(), path->size())));
  } else {
    w.Null();
  }
}

}  // namespace kvd::json
