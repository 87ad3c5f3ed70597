// Builds message text from pieces: strings as they are, integers in decimal.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include "kvd/coding/coding.h"

namespace kvd {

namespace str_cat_internal {

inline void Append(std::string* out, std::string_view s) { out->append(s); }
inline void Append(std::string* out, char c) { out->push_back(c); }

template <std::integral T>
requires(!std::same_as<T, char> && !std::same_as<T, bool>) void Append(std::string* out, T value) {
  coding::AppendDecimal(out, value);
}

}  // namespace str_cat_internal

template <typename... Pieces>
void StrAppend(std::string* out, const Pieces&... pieces) {
  (str_cat_internal::Append(out, pieces), ...);
}

template <typename... Pieces>
std::string StrCat(const Pieces&... pieces) {
  std::string out;
  StrAppend(&out, pieces...);
  return out;
}

}  // namespace kvd
