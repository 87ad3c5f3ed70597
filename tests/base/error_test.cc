#include "kvd/base/error.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "kvd/base/result.h"

namespace kvd {
namespace {

TEST(ErrorTest, WrappingKeepsIdentityAndComposesMessages) {
  const Error base = Error::New(ErrorCategory::Data, "base");
  const Error outer = Error::Wrap("outer", Error::Wrap("middle", base));
  EXPECT_EQ(outer.Message(), "outer: middle: base");
  EXPECT_TRUE(outer.Is(base));
  EXPECT_FALSE(outer.Is(Error::New(ErrorCategory::Data, "base")));  // same text, different identity
  EXPECT_FALSE(outer.Is(errEOF));
  EXPECT_EQ(outer.Cause().Message(), "middle: base");
  EXPECT_TRUE(Error().Ok());
  EXPECT_TRUE(Error().Is(Error()));
}

TEST(ErrorTest, SystemErrorsReadInLowerCaseAndMatchByNumber) {
  const Error err = Error::PathError("open", "/q/s.d.m.1.log", ENOENT);
  EXPECT_EQ(err.Message(), "open /q/s.d.m.1.log: no such file or directory");
  EXPECT_TRUE(err.Is(Error::FromErrno(ENOENT)));
  EXPECT_FALSE(err.Is(Error::FromErrno(EISDIR)));
  EXPECT_EQ(err.SystemCode(), ENOENT);
  EXPECT_EQ(Error::FromErrno(EISDIR).Message(), "is a directory");
  EXPECT_EQ(Error::FromErrno(EINVAL).Message(), "invalid argument");
  EXPECT_EQ(Error::FromErrno(ENOSPC).Message(), "no space left on device");
}

// Callers decide by the category, so a wrapped error must keep its cause's, and a system
// error must tell a missing file from every other failure.
TEST(ErrorTest, CategoryComesFromTheCauseThroughEveryWrap) {
  const struct {
    const char* label;
    Error err;
    ErrorCategory want;
  } cases[] = {
      {"no error", Error(), ErrorCategory::None},
      {"missing file", Error::PathError("open", "/q/x", ENOENT), ErrorCategory::NotFound},
      {"other system error", Error::PathError("read", "/q/x", EIO), ErrorCategory::System},
      {"wrapped twice", Error::Wrap("a", Error::Wrap("b", Error::FromErrno(EACCES))), ErrorCategory::System},
      {"damage", Error::Wrap("failed to read header", errUnexpectedEOF), ErrorCategory::Data},
      {"usage", Error::Wrap("-pos", Error::New(ErrorCategory::Usage, "needs one file")), ErrorCategory::Usage},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Category(), c.want) << c.label;
}

// Taking the value of a failed result is a caller's fault; it must stop the process with
// the error rather than read an empty value, whatever the build type.
TEST(ResultDeathTest, ValueOfAFailedResultStopsWithTheError) {
  const Result<std::string> failed = Error::New(ErrorCategory::NotFound, "no such queue");
  EXPECT_DEATH((void)failed.Value(), "value of a failed result was asked for: no such queue");
  EXPECT_DEATH((void)Result<int>(Error()), "a result made from no error");
}

}  // namespace
}  // namespace kvd
