#include "kvd/base/error.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kvd/base/str_cat.h"

namespace kvd {

struct Error::Rep {
  std::string message;
  Error cause;
  ErrorCategory category = ErrorCategory::Data;
  int systemCode = 0;
};

// A file that ends before its format says it does is damaged or cut short: the data's
// condition either way.
const Error errEOF = Error::New(ErrorCategory::Data, "EOF");
const Error errUnexpectedEOF = Error::New(ErrorCategory::Data, "unexpected EOF");

Error Error::New(ErrorCategory category, std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), Error(), category, 0}));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  return Error(std::make_shared<const Rep>(Rep{StrCat(context, ": ", cause.Message()), cause, cause.Category(), 0}));
}

Error Error::FromErrno(int code) {
  // strerrordesc_np gives the untranslated text and is safe to call from anywhere;
  // users expect the lower-case form that error chains read best in.
  const char* desc = strerrordesc_np(code);
  std::string text = desc != nullptr ? desc : StrCat("errno ", code);
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  const ErrorCategory category = code == ENOENT ? ErrorCategory::NotFound : ErrorCategory::System;
  return Error(std::make_shared<const Rep>(Rep{std::move(text), Error(), category, code}));
}

Error Error::PathError(std::string_view op, std::string_view path, int code) {
  return Wrap(StrCat(op, " ", path), FromErrno(code));
}

const std::string& Error::Message() const {
  static const std::string none;
  return rep_ ? rep_->message : none;
}

ErrorCategory Error::Category() const { return rep_ ? rep_->category : ErrorCategory::None; }

Error Error::Cause() const { return rep_ ? rep_->cause : Error(); }

bool Error::Is(const Error& target) const {
  if (target.Ok()) return Ok();
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    if (r == target.rep_.get()) return true;
    if (r->systemCode != 0 && r->systemCode == target.rep_->systemCode) return true;
  }
  return false;
}

int Error::SystemCode() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    if (r->systemCode != 0) return r->systemCode;
  }
  return 0;
}

}  // namespace kvd
