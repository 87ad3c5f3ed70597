// A value or an error, never both: what every fallible operation of the library returns.
#pragma once

#include <optional>
#include <utility>

#include "kvd/base/error.h"

namespace kvd {

namespace result_internal {
// Asking a failed Result for its value is a fault in the caller, never a condition of
// the data: it stops the process with the error's message, in every kind of build.
[[noreturn]] void DieOnMissingValue(const Error& error);
}  // namespace result_internal

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // A Result made from "no error" would hold neither; it stops the process like a
  // missing value does.
  Result(Error error) : error_(std::move(error)) {  // NOLINT(google-explicit-constructor)
    if (error_.Ok()) result_internal::DieOnMissingValue(error_);
  }

  bool Ok() const { return error_.Ok(); }
  const Error& Err() const { return error_; }

  T& Value() & {
    checkValue();
    return *value_;
  }
  const T& Value() const& {
    checkValue();
    return *value_;
  }
  T&& Value() && {
    checkValue();
    return std::move(*value_);
  }

 private:
  void checkValue() const {
    if (!value_) result_internal::DieOnMissingValue(error_);
  }

  std::optional<T> value_;
  Error error_;
};

}  // namespace kvd
