/*
 * Checks that ShellWord leaves plain paths bare, puts blanks and shell signs in single quotes, and
 * switches to the $'...' form when a newline needs an escape.
 */
#include "kvd/pos/undo.h"

#include <gtest/gtest.h>

namespace kvd::pos {
namespace {

TEST(ShellWordTest, QuotesOnlyWhatAShellWouldTake) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"/q/s.d.m.1.log", "/q/s.d.m.1.log"},           {"/q/a b.log", "'/q/a b.log'"},
      {"/q/it's.log", "'/q/it'\\''s.log'"},           {"/q/$HOME`x`.log", "'/q/$HOME`x`.log'"},
      {"/q/a\nb'\\.log", "$'/q/a\\x0ab\\'\\\\.log'"}, {"", "''"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellWord(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace kvd::pos
