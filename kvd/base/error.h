// Error values: a message, a category, an optional wrapped cause, and identity tests that
// look through the whole chain of causes. An empty Error means success.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kvd {

// What kind of failure an error is, so that callers decide by it rather than by the text
// or by flags of their own: damage in the data, a failed system call, bad input from the
// user, or a file that is not there.
enum class ErrorCategory {
  // No error.
  None,
  // The bytes read are not what the format allows, or end before it says they do.
  Data,
  // The system failed a call for a reason other than a missing file.
  System,
  // What the user asked for cannot be done as asked: a path that names no queue file, an
  // option out of place.
  Usage,
  // A file or directory that is not there (ENOENT).
  NotFound,
};

class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;

  // A new error with its own identity. Named errors are made once with this and then
  // handed out as copies, which keep that identity.
  static Error New(ErrorCategory category, std::string message);

  // An error whose message is "context: <cause's message>", whose cause is `cause` and
  // whose category is the cause's.
  static Error Wrap(std::string_view context, const Error& cause);

  // The operating system's error number `code`, with its description in lower case
  // ("no such file or directory"); NotFound for ENOENT, System for every other number.
  static Error FromErrno(int code);

  // "<op> <path>: <description of code>", wrapping FromErrno(code).
  static Error PathError(std::string_view op, std::string_view path, int code);

  // The one test for failure, as on Result: false when this holds an error.
  bool Ok() const { return rep_ == nullptr; }

  // None for no error.
  ErrorCategory Category() const;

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
