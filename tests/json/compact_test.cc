#include "kvd/json/compact.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "kvd/base/str_cat.h"
#include "kvd/json/payload_kind.h"
#include "kvd/json/pretty.h"

namespace kvd::json {
namespace {

// The compact form, or nullopt when the document cannot stand compact; what was in the
// output before must be kept either way.
std::optional<std::string> compact(std::string_view document) {
  // Text already in the output makes a replacement visible: with an empty string, a call that
  // overwrote it would look the same as one that appended.
  const std::string before = "before|";
  std::string out = before;
  const bool ok = AppendCompactDocument(document, &out);
  EXPECT_EQ(out.substr(0, before.size()), before);
  if (!ok) {
    EXPECT_EQ(out, before) << "a refused document must leave the output as it was";
    return std::nullopt;
  }
  return out.substr(before.size());
}

// A string longer than a scan block, with `special` at each place in turn, so that it
// falls in every position of a block and across the end of one.
std::string stringsWith(std::string_view special) {
  std::string doc = "[";
  // Forty strings with 0 to 39 letters in front of the sequence. The 25 letters behind it keep the
  // closing quotation mark away, so the sequence itself is what meets the end of a block.
  for (int at = 0; at < 40; ++at) {
    if (at != 0) doc += ",";
    doc += StrCat("\"", std::string(static_cast<std::size_t>(at), 'a'), special, "bcdefghijklmnopqrstuvwxyz\"");
  }
  return doc + "]";
}

// Strings of every length that end in `special`, which falls in every position of a block
// next to the closing quotation mark.
std::string stringsEndingWith(std::string_view special) {
  std::string doc = "[";
  for (int at = 0; at < 40; ++at) {
    if (at != 0) doc += ",";
    doc += StrCat("\"", std::string(static_cast<std::size_t>(at), 'a'), special, "\"");
  }
  return doc + "]";
}

// Numbers of every length between blanks, so that the blanks that go fall in every position
// of a block and across the end of one; without them, the compact form.
std::string numbersBetweenBlanks(bool blanks) {
  std::string doc = blanks ? "[ " : "[";
  for (std::size_t length = 1; length <= 40; ++length) {
    if (length != 1) doc += blanks ? " ,\t" : ",";
    doc += std::string(length, '7');
  }
  return doc + (blanks ? "\r\n]" : "]");
}

TEST(CompactDocumentTest, WhitespaceGoesAndEverythingElseStays) {
  const struct {
    const char* label;
    std::string document;
    std::string want;
  } cases[] = {
      {"blanks of every kind around and between tokens", " \r\n\t{ \"a\" :\n[ 1 ,\t2 ] , \"b\" : { } , \"c\":[ ] }\n ",
       R"({"a":[1,2],"b":{},"c":[]})"},
      {"whitespace inside strings", "{\"a b\" : \" x \\t  y \"}", "{\"a b\":\" x \\t  y \"}"},
      {"escapes as stored", R"(["\"\\\/\b\f\n\r\t", "\u00e9\u00E9\u0000\u001f", "\ud83d\ude00\uD83D\uDE00"])",
       R"(["\"\\\/\b\f\n\r\t","\u00e9\u00E9\u0000\u001f","\ud83d\ude00\uD83D\uDE00"])"},
      {"an escaped backslash before a closing quotation mark", R"([ "\\" , "a\\\"" ])", R"(["\\","a\\\""])"},
      {"numbers as stored", "[ 1e21 , 2.50, -0, 1E+2, 0.1e-5, 123456789012345678901234567890 ]",
       "[1e21,2.50,-0,1E+2,0.1e-5,123456789012345678901234567890]"},
      {"literals", "[ true , false , null ]", "[true,false,null]"},
      {"key order and duplicate names as stored", R"({"b": 1, "a": 2, "b": 3})", R"({"b":1,"a":2,"b":3})"},
      {"markup characters, DEL and multi-byte characters",
       "{\"<&>\" : \"\x7F \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBB\xBF\"}",
       "{\"<&>\":\"\x7F \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBB\xBF\"}"},
      {"line and paragraph separators stay raw",
       "[ \"a\xE2\x80\xA8"
       "b\xE2\x80\xA9\" ]",
       "[\"a\xE2\x80\xA8"
       "b\xE2\x80\xA9\"]"},
      {"escaped quotation marks at every place in a block", stringsWith("\\\""), stringsWith("\\\"")},
      {"surrogate pairs at every place in a block", stringsWith("\\ud83d\\ude00"), stringsWith("\\ud83d\\ude00")},
      {"two-byte characters at every place in a block", stringsWith("\xC3\xA9"), stringsWith("\xC3\xA9")},
      {"blanks at every place in a block", stringsWith("  "), stringsWith("  ")},
      {"escaped backslashes before the closing quotation mark at every place in a block", stringsEndingWith("\\\\"),
       stringsEndingWith("\\\\")},
      {"escaped quotation marks before the closing one at every place in a block", stringsEndingWith("\\\""),
       stringsEndingWith("\\\"")},
      {"escapes and characters side by side at every place in a block", stringsWith("\\n\xC3\xA9\\u00e9 \\\\"),
       stringsWith("\\n\xC3\xA9\\u00e9 \\\\")},
      {"blanks between tokens at every place in a block", numbersBetweenBlanks(true), numbersBetweenBlanks(false)},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(KindOf(c.document), PayloadKind::JSON) << c.label;
    EXPECT_EQ(compact(c.document), c.want) << c.label;
  }
}

// Documents the reading rules take that a line of JSON Lines cannot hold as they stand.
TEST(CompactDocumentTest, RefusesWhatStrictReadersWouldNotTakeAlike) {
  const struct {
    const char* label;
    std::string document;
  } cases[] = {
      {"a byte order mark", "\xEF\xBB\xBF{}"},
      {"a byte order mark after blanks", " \n\xEF\xBB\xBF[1]"},
      {"byte order marks between blanks", "\xEF\xBB\xBF \xEF\xBB\xBF[1]"},
      {"invalid UTF-8 in a value", "{\"a\":\"x\xFFy\"}"},
      {"invalid UTF-8 in a key", "{\"\xC0\xAF\":1}"},
      {"a character cut short before the quotation mark", "[\"\xE2\x82\"]"},
      {"an encoded surrogate", "[\"\xED\xA0\x80\"]"},
      {"invalid UTF-8 late in a long string", stringsWith("\xFE")},
      {"a high surrogate alone", R"(["\ud800"])"},
      {"a high surrogate before another character", R"(["\ud800x"])"},
      {"a high surrogate before a non-surrogate escape", R"(["\ud800\u0041"])"},
      {"a high surrogate before a short escape", R"(["\ud800\n"])"},
      {"two high surrogates", R"(["\ud800\ud800"])"},
      {"a low surrogate alone", R"(["\uDC00"])"},
      {"a low surrogate before a high one", R"(["\udc00\ud800"])"},
      {"a lone surrogate in a key", R"({"\udfff":1})"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(KindOf(c.document), PayloadKind::JSON) << c.label;
    EXPECT_EQ(compact(c.document), std::nullopt) << c.label;
  }
  // One such string to a document, at every place in a block, since a block with it taken
  // whole anywhere would let it through.
  for (const std::string_view bad : {"\xE2\x82", "\xC3\xA9\xA9", "\xFE", "\\ud800", "\\udc00\\ud800"}) {
    for (int at = 0; at < 40; ++at) {
      const std::string document =
          StrCat("[\"", std::string(static_cast<std::size_t>(at), 'a'), bad, "bcdefghijklmnopqrstuvwxyz\"]");
      ASSERT_EQ(KindOf(document), PayloadKind::JSON) << document;
      EXPECT_EQ(compact(document), std::nullopt) << document;
    }
  }
}

TEST(CompactDocumentTest, DeepAndLargeDocuments) {
  std::string deep;
  std::string deepCompact;
  // Even levels are arrays and odd ones objects, with blanks or a line feed that must go. Three
  // levels would compact to [{"k":[0]}].
  for (int i = 0; i < maxJSONDepth; ++i) {
    deep += i % 2 == 0 ? "[ " : "{\"k\" :\n";
    deepCompact += i % 2 == 0 ? "[" : "{\"k\":";
  }
  deep += " 0 ";
  deepCompact += "0";
  // Counting down closes the innermost level first, and the parity of i then picks the bracket
  // that was opened at that level.
  for (int i = maxJSONDepth - 1; i >= 0; --i) {
    deep += i % 2 == 0 ? " ]" : "\n}";
    deepCompact += i % 2 == 0 ? "]" : "}";
  }
  ASSERT_EQ(KindOf(deep), PayloadKind::JSON);
  EXPECT_EQ(compact(deep), deepCompact);

  // Indented as a listing indents, with strings of every kind, to some 10 MiB.
  std::string big = "[\n";
  std::string bigCompact = "[";
  // One element is shorter than the 200 bytes held back, so the last one added does not carry the
  // text past 10 MiB.
  for (int i = 0; big.size() < (std::size_t{10} << 20) - 200; ++i) {
    const std::string comma = i == 0 ? "" : ",";
    big += StrCat(comma, "\n  {\n    \"id\": ", i, ",\n    \"text\": \"a b\\n\\u00e9 \xE2\x82\xAC ", i,
                  "\",\n    \"list\": [ 2.50, true, null ]\n  }");
    bigCompact +=
        StrCat(comma, "{\"id\":", i, ",\"text\":\"a b\\n\\u00e9 \xE2\x82\xAC ", i, "\",\"list\":[2.50,true,null]}");
  }
  big += "\n]\n";
  bigCompact += "]";
  ASSERT_EQ(KindOf(big), PayloadKind::JSON);
  const std::optional<std::string> got = compact(big);
  ASSERT_TRUE(got.has_value());
  // EXPECT_EQ would print both strings on a mismatch, megabytes each.
  EXPECT_TRUE(*got == bigCompact) << "the 10 MiB document's compact form differs";
}

}  // namespace
}  // namespace kvd::json
