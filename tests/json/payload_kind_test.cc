#include "kvd/json/payload_kind.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kvd/coding/coding.h"

namespace kvd::json {
namespace {

// The kinds kvd-check's statistics count (tests/check/check_stats_test.cc holds their
// full table); here the rows where the order of the decisions matters.
TEST(PayloadKindTest, KindOf) {
  const struct {
    const char* label;
    std::string payload;
    PayloadKind kind;
  } cases[] = {
      {"nothing", "", PayloadKind::Empty},
      {"a blank alone is text", " ", PayloadKind::Text},
      {"object after a byte order mark", "\xEF\xBB\xBF{\"a\":[1]}", PayloadKind::JSON},
      {"invalid UTF-8 in a string still reads", "[\"\xFF\"]", PayloadKind::JSON},
      {"as deep as the reading goes", std::string(10000, '[') + std::string(10000, ']'), PayloadKind::JSON},
      {"deeper", std::string(10001, '[') + std::string(10001, ']'), PayloadKind::BrokenJSON},
      {"broken, and invalid UTF-8 too", "{\xFF", PayloadKind::BrokenJSON},
      {"a scalar document is text", "true", PayloadKind::Text},
      {"binary", "\x80", PayloadKind::Binary},
  };
  for (const auto& c : cases) EXPECT_EQ(KindOf(c.payload), c.kind) << c.label;
}

// The ASCII runs go eight bytes at a time: a sequence at any place relative to the words,
// good or bad, must count as it does one character at a time.
TEST(PayloadKindTest, IsUTF8AtEveryPlaceInARun) {
  const auto byCharacter = [](std::string_view text) {
    for (const char* p = text.data(); p != text.data() + text.size();) {
      const std::size_t n = coding::UTF8Length(p, text.data() + text.size());
      if (n == 0) return false;
      p += n;
    }
    return true;
  };
  const std::string_view sequences[] = {
      "\xC3\xA9", "\xE2\x80\xA8", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "\x7F",     "\xFF",
      "\x80",     "\xC0\xAF",     "\xED\xA0\x80",     "\xF4\x90\x80\x80", "\xE2\x82", "\xF0\x9F\x98",
  };
  for (const std::string_view sequence : sequences) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (const std::size_t after : {0u, 1u, 9u}) {
        const std::string text = std::string(before, 'a') + std::string(sequence) + std::string(after, 'z');
        EXPECT_EQ(IsUTF8(text), byCharacter(text)) << "bytes " << sequence.size() << " after " << before;
      }
    }
  }
}

}  // namespace
}  // namespace kvd::json
