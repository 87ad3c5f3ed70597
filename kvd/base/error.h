// Error values: a message, an optional wrapped cause, and identity tests that look
// through the whole chain of causes. An empty Error means success.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kvd {

class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;

  // A new error with its own identity. Named errors are made once with this and then
  // handed out as copies, which keep that identity.
  static Error New(std::string message);

  // An error whose message is "context: <cause's message>" and whose cause is `cause`.
  static Error Wrap(std::string_view context, const Error& cause);

  // The operating system's error number `code`, with its description in lower case
  // ("no such file or directory").
  static Error FromErrno(int code);

  // "<op> <path>: <description of code>", wrapping FromErrno(code).
  static Error PathError(std::string_view op, std::string_view path, int code);

  // True when this holds an error.
  explicit operator bool() const { return rep_ != nullptr; }
  bool Ok() const { return rep_ == nullptr; }

  // The full message; empty for no error.
  const std::string& Message() const;

  // The wrapped cause, or no error.
  Error Cause() const;

  // True when this error or any error in its chain of causes is `target`. Two errors
  // made from the same system error number count as the same.
  bool Is(const Error& target) const;

  // The system error number found in the chain, or 0.
  int SystemCode() const;

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

// End of input: no byte was left.
extern const Error errEOF;
// An exact read got some but not all of its bytes.
extern const Error errUnexpectedEOF;

}  // namespace kvd
