/*
 * Checks prettyJSON, AppendPrettyJSON and IsJSONDocument against expected text and against each
 * other. The tables go through pretty(), which runs prettyJSON and requires IsJSONDocument to
 * agree with it. Accepted documents come out with two-space indents, keys sorted by their bytes,
 * the last of equal keys kept, and numbers printed from their nearest double. A payload that is
 * not an object or array, or that breaks the grammar at any point, is refused as a whole. Other
 * tests build their inputs in code: many keys, long strings, random edits, and nesting up to the
 * depth limit.
 */
#include "kvd/json/pretty.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kvd/str_cat.h"

namespace kvd::json {
namespace {

// The printed document, or nullopt when the payload is printed as stored. The
// validate-only entry must come to the same decision on every payload.
std::optional<std::string> pretty(std::string_view payload) {
  // Starts with old text on purpose: prettyJSON has to replace it on success and clear it on
  // failure, and an empty string would hide a call that does neither.
  std::string text = "left over from an earlier payload";
  const bool reindented = prettyJSON(payload, &text);
  EXPECT_EQ(IsJSONDocument(payload), reindented) << "payload: " << payload;
  if (reindented) return text;
  EXPECT_EQ(text, "") << "text must be empty when the payload is not JSON";
  return std::nullopt;
}

// What a one-element array holding `value` prints as.
std::string inArray(std::string_view value) { return StrCat("[\n  ", value, "\n]"); }

// U+FFFD, n times.
std::string fffd(int n = 1) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "\xEF\xBF\xBD";
  return text;
}

// Each document mixes several rules that the later tables take one at a time. In the first, "b"
// occurs twice and keeps 2, and "<" is printed as an escape.
TEST(PrettyJSONTest, WorkedExamples) {
  EXPECT_EQ(pretty(R"({"b":1,"a":[true,null,"x<y"],"c":{},"d":[],"b":2})"),
            "{\n"
            "  \"a\": [\n"
            "    true,\n"
            "    null,\n"
            "    \"x\\u003cy\"\n"
            "  ],\n"
            "  \"b\": 2,\n"
            "  \"c\": {},\n"
            "  \"d\": []\n"
            "}");

  // Values from 1e21 up and below 1e-6 switch to exponent form, so 1e20 is written out and 1e21 is
  // not. 9007199254740993 is 2^53 + 1, halfway between two doubles, and goes to the even one,
  // ...992. A BOM and blanks in front are skipped.
  EXPECT_EQ(pretty("\xEF\xBB\xBF \r\n"
                   "[1.0, 1E+2, 1e20, 1e21, 999999999999999999999, 0.000001, 1e-7, 100e-9, 0.1, "
                   "-0.0, 1e-400, 9007199254740993, 12345678901234567890, 1.5e300]"),
            "[\n  1,\n  100,\n  100000000000000000000,\n  1e+21,\n  1e+21,\n  0.000001,\n"
            "  1e-7,\n  1e-7,\n  0.1,\n  -0,\n  0,\n  9007199254740992,\n"
            "  12345678901234567000,\n  1.5e+300\n]");

  EXPECT_EQ(pretty(R"({"k":"tab\there \/ \u00e9","9":"\u001b\b\f","10":"a&b","<":1,"K":2})"),
            "{\n"
            "  \"10\": \"a\\u0026b\",\n"
            "  \"9\": \"\\u001b\\b\\f\",\n"
            "  \"\\u003c\": 1,\n"
            "  \"K\": 2,\n"
            "  \"k\": \"tab\\there / \xC3\xA9\"\n"
            "}");
}

// Refusal is all or nothing: a fault at the very end, as in "[]" followed by a BOM, counts as much
// as one at the start.
TEST(PrettyJSONTest, PayloadsPrintedAsStored) {
  using namespace std::string_view_literals;
  // Entries with a NUL byte need the sv suffix, since a view made from a plain literal ends at the
  // first NUL. "[]\0" would then shrink to "[]", which is a valid document, and the case would
  // fail.
  const std::string_view cases[] = {
      // Not an object or array, or nothing at all.
      "",
      " \t\r\n\xEF\xBB\xBF",
      R"("just text")",
      "42",
      "true",
      "null",
      // Only BOM, SPACE, TAB, CR and LF are skipped in front; a BOM cut short is not one.
      "\f{}",
      "\v[]",
      "\0[]"sv,
      "\xC2\xA0[]",
      "\xEF\xBB[]",
      // Anything but whitespace after the document.
      R"({"a":1} x)",
      "[]\xEF\xBB\xBF",
      "[]\0"sv,
      "[][]",
      "{}\f",
      // Structure.
      "[",
      "[1",
      "[1,",
      "{",
      R"({"a")",
      R"({"a":)",
      R"({"a":1)",
      "[1]]",
      "[1}",
      R"({"a":1])",
      R"({"a":1,})",
      "[1,]",
      "[,1]",
      "[1 2]",
      R"({"a" 1})",
      R"({"a":1 "b":2})",
      R"({"a"::1})",
      "{a:1}",
      "{'a':1}",
      "['a']",
      "{1:1}",
      "[/* note */1]",
      "[1]// note",
      // Literals.
      "[True]",
      "[NULL]",
      "[nul]",
      "[truex]",
      "[NaN]",
      "[Infinity]",
      "[-Infinity]",
      // Numbers.
      "[01]",
      "[-01]",
      "[00]",
      "[+1]",
      "[.5]",
      "[1.]",
      "[1.e5]",
      "[1e]",
      "[1e+]",
      "[-]",
      "[--1]",
      "[0x10]",
      "[1e400]",
      "[-1e400]",
      "[1.7976931348623159e308]",
      // Strings.
      "[\"tab\there\"]",
      "[\"line\nbreak\"]",
      "[\"nul\0byte\"]"sv,
      "[\"unterminated]",
      R"(["\x41"])",
      R"(["\U0041"])",
      R"(["\'"])",
      R"(["\u004"])",
      R"(["\u00G1"])",
      R"(["\ud800\u12"])",
      "[\"\\",
  };
  for (const std::string_view payload : cases) {
    EXPECT_EQ(pretty(payload), std::nullopt) << "payload: " << payload;
  }
}

// Unlike prettyJSON, AppendPrettyJSON adds to the string, so text from earlier records must
// survive both success and refusal.
TEST(PrettyJSONTest, AppendingKeepsWhatIsThere) {
  std::string out = "record 1\n";
  ASSERT_TRUE(AppendPrettyJSON(R"({"b":[1,"x"],"a":{}})", &out));
  EXPECT_EQ(out, "record 1\n{\n  \"a\": {},\n  \"b\": [\n    1,\n    \"x\"\n  ]\n}");

  // Refused early (not an object or array) and late (a breach at the very end).
  for (const std::string_view payload : {"\"text\"", "{\"a\":[1,2,3],\"b\":\"x\"} x"}) {
    // Reset before each payload, because the successful call above has added to it. In the late
    // case the breach follows a complete object, so whatever was appended by then has to be taken
    // back.
    out = "record 2\n";
    EXPECT_FALSE(AppendPrettyJSON(payload, &out)) << "payload: " << payload;
    EXPECT_EQ(out, "record 2\n") << "payload: " << payload;
  }
}

// One table row: the payload as stored, and the text it must print as. Both are views of string
// literals, which live as long as the program.
struct Printed {
  std::string_view payload;
  std::string_view text;
};

// Blanks between tokens have no influence on the output, and empty arrays and objects stay on one
// line even when the payload has whitespace between the brackets. Several BOMs may be mixed with
// the blanks in front.
TEST(PrettyJSONTest, LayoutAndSkipping) {
  const Printed cases[] = {
      {"{}", "{}"},
      {"[ \t\r\n]", "[]"},
      {"{ \n }", "{}"},
      {"\n\xEF\xBB\xBF\t\xEF\xBB\xBF\r [1]", "[\n  1\n]"},
      {"[1] \t\r\n", "[\n  1\n]"},
      {" [ 1 , { \"a\" : [ ] , \"b\" : { } } , [ [ 2 ] ] ] ",
       "[\n"
       "  1,\n"
       "  {\n"
       "    \"a\": [],\n"
       "    \"b\": {}\n"
       "  },\n"
       "  [\n"
       "    [\n"
       "      2\n"
       "    ]\n"
       "  ]\n"
       "]"},
      {"[true,false,null]", "[\n  true,\n  false,\n  null\n]"},
      {R"(["ab","<&>","cd"])", "[\n  \"ab\",\n  \"\\u003c\\u0026\\u003e\",\n  \"cd\"\n]"},
  };
  for (const auto& [payload, text] : cases) {
    EXPECT_EQ(pretty(payload), text) << "payload: " << payload;
  }
}

TEST(PrettyJSONTest, KeysAreDecodedDeduplicatedAndSortedByBytes) {
  const Printed cases[] = {
      {R"({"a":1,"a":2})", "{\n  \"a\": 2\n}"},
      {R"({"a":1,"\u0061":2})", "{\n  \"a\": 2\n}"},
      {R"({"\u0061":1,"a":[2],"b":0,"a":3})", "{\n  \"a\": 3,\n  \"b\": 0\n}"},
      // The earlier value's subtree is dropped along with it.
      {R"({"x":{"y":[1,2]},"x":[]})", "{\n  \"x\": []\n}"},
      // Byte order: the empty key first, prefixes before longer keys, digits before <
      // before capitals before small letters, ASCII before anything else.
      {R"({"b":1,"\u00e9":2,"ab":3,"a":4,"":5,"B":6,"<":7,"10":8,"9":9})",
       "{\n  \"\": 5,\n  \"10\": 8,\n  \"9\": 9,\n  \"\\u003c\": 7,\n  \"B\": 6,\n"
       "  \"a\": 4,\n  \"ab\": 3,\n  \"b\": 1,\n  \"\xC3\xA9\": 2\n}"},
      // Bytes compare unsigned: U+00E9 (C3 A9) before U+4E2D (E4 B8 AD).
      {"{\"\xE4\xB8\xAD\":1,\"\xC3\xA9\":2}", "{\n  \"\xC3\xA9\": 2,\n  \"\xE4\xB8\xAD\": 1\n}"},
      // Each object sorts its own keys, at every depth.
      {R"([{"b":{"d":1,"c":2},"a":0},{"z":1,"y":2}])",
       "[\n  {\n    \"a\": 0,\n    \"b\": {\n      \"c\": 2,\n      \"d\": 1\n    }\n  },\n"
       "  {\n    \"y\": 2,\n    \"z\": 1\n  }\n]"},
      // Keys alike in their first eight bytes, and keys that differ only by NULs.
      {R"({"abcdefghij":1,"abcdefghi":2,"abcdefgh\u0000":3,"abcdefgh":4})",
       "{\n  \"abcdefgh\": 4,\n  \"abcdefgh\\u0000\": 3,\n  \"abcdefghi\": 2,\n"
       "  \"abcdefghij\": 1\n}"},
      {R"({"a\u0000b":1,"a":2,"a\u0000":3,"a\u0000":4})",
       "{\n  \"a\": 2,\n  \"a\\u0000\": 4,\n  \"a\\u0000b\": 1\n}"},
      // Invalid bytes are replaced before keys are compared.
      {"{\"\xFF\":1,\"\\ufffd\":2}", "{\n  \"\xEF\xBF\xBD\": 2\n}"},
  };
  for (const auto& [payload, text] : cases) {
    EXPECT_EQ(pretty(payload), text) << "payload: " << payload;
  }
}

TEST(PrettyJSONTest, ManyKeysSortedAndDeduplicated) {
  // More keys than objects usually have, in reverse order, each written twice.
  std::string payload = "{";
  // Built beside the payload from a sorted key list, so the expected text does not rely on the
  // code under test.
  std::string printed = "{";
  for (int round = 0; round < 2; ++round) {
    for (int i = 99; i >= 0; --i) {
      // The size is 1 while only the opening brace is there, so the comma is left out before the
      // first member and written before each later one.
      if (payload.size() > 1) payload += ",";
      // The round is part of the value: "k5" is first 5 and then 1005. Only values of 1000 and
      // more may appear in the output, or an earlier duplicate was kept.
      payload += StrCat("\"k", i, "\":", round * 1000 + i);
    }
  }
  payload += "}";
  std::vector<std::string> keys;
  for (int i = 0; i < 100; ++i) keys.push_back(StrCat("k", i));
  // Sorts as text, which puts "k10" between "k1" and "k2", the byte order that the printer has to
  // follow.
  std::sort(keys.begin(), keys.end());
  for (const std::string& key : keys) {
    if (printed.size() > 1) printed += ",";
    // Gets the number back from the key by cutting off the "k": "k42" gives 42 and so the
    // second-round value 1042.
    printed += StrCat("\n  \"", key, "\": ", 1000 + std::stoi(key.substr(1)));
  }
  printed += "\n}";
  EXPECT_EQ(pretty(payload), printed);
}

TEST(PrettyJSONTest, StringEscapesAndUTF8) {
  const struct {
    std::string_view string;  // Between the quotation marks of the payload.
    std::string printed;      // Between those of the printed document.
  } cases[] = {
      {R"(\"\\\/)", R"(\"\\/)"},
      {R"(long strings are read and written word by word: \"quoted\", back\\slash, \n\t\u0001)",
       R"(long strings are read and written word by word: \"quoted\", back\\slash, \n\t\u0001)"},
      {R"(\b\f\n\r\t)", R"(\b\f\n\r\t)"},
      {R"(\u0000)", R"(\u0000)"},
      {R"(\u001B\u001f\u0001)", R"(\u001b\u001f\u0001)"},
      {R"(\u0008\u0009\u000A\u000c\u000D)", R"(\b\t\n\f\r)"},
      {"<>&", R"(\u003c\u003e\u0026)"},
      {"long enough to be read word by word: <b> & </b>",
       R"(long enough to be read word by word: \u003cb\u003e \u0026 \u003c/b\u003e)"},
      {R"(\u003C\u003e\u0026)", R"(\u003c\u003e\u0026)"},
      {"\x7F \\u007f", "\x7F \x7F"},
      {R"(\u00e9\u00C9)", "\xC3\xA9\xC3\x89"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"(\u2028\u2029)"},
      {R"(\u2028\u2029)", R"(\u2028\u2029)"},
      {"one line\xE2\x80\xA8the next", R"(one line\u2028the next)"},
      {"\xE2\x80\xA7\xE2\x80\xAA\xE2\x82\xAC", "\xE2\x80\xA7\xE2\x80\xAA\xE2\x82\xAC"},
      {R"(\ufffd\uFEFF)", StrCat(fffd(), "\xEF\xBB\xBF")},
      // Surrogates: a pair is one character, anything else U+FFFD.
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\uDBFF\uDFFF)", "\xF4\x8F\xBF\xBF"},
      {R"(\ud800)", fffd()},
      {R"(\udc00)", fffd()},
      {R"(\ude00\ud83d)", fffd(2)},
      {R"(\ud83dx)", StrCat(fffd(), "x")},
      {R"(\ud83d\n)", StrCat(fffd(), R"(\n)")},
      {R"(\ud83d\u0041)", StrCat(fffd(), "A")},
      {R"(\ud83d\ud83d\ude00)", StrCat(fffd(), "\xF0\x9F\x98\x80")},
      // Valid UTF-8 stays as it is, the four-byte bounds included.
      {"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      // Each byte where no valid sequence starts becomes U+FFFD on its own.
      {"a\x80z", StrCat("a", fffd(), "z")},
      {"\xC0\x80", fffd(2)},
      {"\xC1\xBF", fffd(2)},
      {"\xE0\x80\x80", fffd(3)},
      {"\xED\xA0\x80", fffd(3)},
      {"\xF0\x8F\xBF\xBF",
       fffd(4)},
      {"\xF4\x90\x80\x80",
       fffd(4)},
      {"\xF5\xF8\xFE\xFF",
       fffd(4)},
      {"\xE2\x82z", StrCat(fffd(2), "z")},
      {"\xC3", fffd()},
      {"\xF0\x9F\x98", fffd(3)},
      {"\xC3\\n", StrCat(fffd(), R"(\n)")},
      {"\xE2\x80", fffd(2)},
  };
  // Strings are scanned in blocks of bytes, and differently near the end of the text:
  // each case also stands at other offsets and distances from the end.
  for (const auto& [string, printed] : cases) {
    // Six placements for each case. The leading dots shift the string within a block, and the
    // trailing blanks, which are allowed after a document, move it away from the end of the text.
    for (const std::size_t lead : {0u, 7u, 16u}) {
      for (const std::size_t trail : {0u, 16u}) {
        const std::string pad(lead, '.');
        const std::string payload = StrCat("[\"", pad, string, "\"]", std::string(trail, ' '));
        // The dots need no escape and must come out unchanged in front of the expected text.
        EXPECT_EQ(pretty(payload), inArray(StrCat("\"", pad, printed, "\"")))
            << "payload: " << payload;
      }
    }
  }
}

// Each round adds 10 bytes to the payload and 18 to the output, so a string of 30,000 bytes prints
// as 54,000. Room reserved for the payload's own length would not be enough. The string serves as
// key and as value, which covers both ways of writing one.
TEST(PrettyJSONTest, LongStringsOfEscapes) {
  std::string string;
  std::string printed;
  for (int i = 0; i < 3000; ++i) {
    string += "<\\u0001\xE2\x80\xA8";
    printed += R"(\u003c\u0001\u2028)";
  }
  EXPECT_EQ(pretty(StrCat("{\"", string, "\":\"", string, "\"}")),
            StrCat("{\n  \"", printed, "\": \"", printed, "\"\n}"));
}

// A number is read as the nearest double and printed with the fewest digits that read back as that
// double, so digits beyond its precision are lost: 12345678901234567890 ends in 7000. The sign of
// zero is kept, also when a tiny negative number rounds to zero.
TEST(PrettyJSONTest, Numbers) {
  // Ties are settled by the digits far behind: 9007199254740993 goes down to ...992, but the same
  // number with a 1 in its 25th decimal place goes up to ...994. Point and exponent must be
  // combined before the range is judged, since 0.0000000000000000000001e330 is only 1e308.
  // Exponents too long for an integer are still legal when the value is zero or rounds to it.
  const Printed cases[] = {
      {"0", "0"},
      {"-0", "-0"},
      {"0.0e5", "0"},
      {"-0.000", "-0"},
      {"1.0", "1"},
      {"1E+2", "100"},
      {"1e2", "100"},
      {"-12.50", "-12.5"},
      {"0.1", "0.1"},
      {"123.456", "123.456"},
      {"1e20", "100000000000000000000"},
      {"1e21", "1e+21"},
      {"-1e21", "-1e+21"},
      {"999999999999999999999", "1e+21"},
      {"123456789012345678901234", "1.2345678901234569e+23"},
      {"0.000001", "0.000001"},
      {"-0.0000012345", "-0.0000012345"},
      {"9.999e-7", "9.999e-7"},
      {"1e-7", "1e-7"},
      {"100e-9", "1e-7"},
      {"2.5e-100", "2.5e-100"},
      {"1.5e300", "1.5e+300"},
      {"12345678901234567890", "12345678901234567000"},
      {"9007199254740993", "9007199254740992"},
      {"-9007199254740993", "-9007199254740992"},
      {"9007199254740995", "9007199254740996"},
      {"9007199254740993.0000000000000000000000001", "9007199254740994"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"123456789012345680000", "123456789012345680000"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"1.7976931348623158e308", "1.7976931348623157e+308"},
      {"2.2250738585072014e-308", "2.2250738585072014e-308"},
      {"2.225073858507201e-308", "2.225073858507201e-308"},
      {"5e-324", "5e-324"},
      {"-4.9406564584124654e-324", "-5e-324"},
      {"3e-324", "5e-324"},
      {"2.4703282292062328e-324", "5e-324"},
      {"2.4703282292062327e-324", "0"},
      // Exactly half the smallest subnormal: the tie goes to zero, and one more digit
      // tips it over.
      {"2.4703282292062327208828439643411068618252990130716238221279284125033775363510437593264"
       "99181808179961898982823477228588654633283551779698981993873980053909390631503565951557"
       "02263922908583924491051844359318028499365361525003193704576782492193656236698636584807"
       "57001585769269903706311928279558551332927834338409351978015531246597263579574622766465"
       "27282722005637400648549997709659947045402082816622623785739345073633900796776193057750"
       "67401763246736009689513405355374585166611342237666786041621596804619144672918403005300"
       "57530849048765391711386591646239524912623653881879636239373280423891018672348497668235"
       "08986338858792562830275599565752445550725518931369083625477918694866799496832404970582"
       "10285131854513962138377228261454376934125320985913276672363281250e-324",
       "0"},
      {"2.4703282292062327208828439643411068618252990130716238221279284125033775363510437593264"
       "99181808179961898982823477228588654633283551779698981993873980053909390631503565951557"
       "02263922908583924491051844359318028499365361525003193704576782492193656236698636584807"
       "57001585769269903706311928279558551332927834338409351978015531246597263579574622766465"
       "27282722005637400648549997709659947045402082816622623785739345073633900796776193057750"
       "67401763246736009689513405355374585166611342237666786041621596804619144672918403005300"
       "57530849048765391711386591646239524912623653881879636239373280423891018672348497668235"
       "08986338858792562830275599565752445550725518931369083625477918694866799496832404970582"
       "10285131854513962138377228261454376934125320985913276672363281251e-324",
       "5e-324"},
      {"1e-400", "0"},
      {"-1e-400", "-0"},
      {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000001",
       "0"},
      {"-1e-99999999999999999999999", "-0"},
      {"0e99999999999999999999999", "0"},
      {"0.0000000000000000000001e330", "1e+308"},
      {"100000000000000000000000000000000000000000e-350", "1e-309"},
  };
  for (const auto& [number, text] : cases) {
    // A bare number is not a document, so each one is wrapped in an array.
    const std::string payload = StrCat("[", number, "]");
    EXPECT_EQ(pretty(payload), inArray(text)) << "payload: " << payload;
  }
}

// What is printed reads back as the same document: printing it again changes nothing.
// Damaged variants of a few documents reach corners that the tables above do not.
TEST(PrettyJSONTest, PrintedTextPrintsAsItself) {
  const std::string_view seeds[] = {
      "{\"b\":[1.5e3,-0,0.1,1e21,true,null],\"a\":{\"\\ud83d\\ude00\":\"\xF0\x9F\x98\x80\"},\"a\":2}",
      "[\"t\\u00e9\xC3\xA9\xE2\x80\xA8<&>\\n\\u001b\\ud800\",{\"\":[],\"k\":{}},123456789012345678]",
  };
  // The fixed seed gives the same sequence on each run, so a failing payload can be reproduced.
  std::mt19937 rng(11);
  int accepted = 0;
  for (int i = 0; i < 5000; ++i) {
    std::string payload(seeds[static_cast<std::size_t>(i) % std::size(seeds)]);
    // Makes 0 to 3 edits. About a quarter of the payloads therefore stay whole, which keeps the
    // accepted branch busy.
    for (unsigned edits = rng() % 4; edits > 0; --edits) {
      // The position may be one past the last byte. That is a valid place to insert, but not to
      // overwrite or erase, hence the two size checks below.
      const std::size_t at = rng() % (payload.size() + 1);
      const auto byte = static_cast<char>(rng() % 256);
      switch (rng() % 3) {
        case 0:
          if (at < payload.size()) payload[at] = byte;
          break;
        case 1:
          payload.insert(at, 1, byte);
          break;
        default:
          if (at < payload.size()) payload.erase(at, 1);
      }
    }
    std::string printed;
    const bool reindented = prettyJSON(payload, &printed);
    ASSERT_EQ(IsJSONDocument(payload), reindented) << "payload: " << payload;
    // A refused payload has no printed form to test further; for it, the agreement of the two
    // entry points is the whole check.
    if (!reindented) continue;
    ++accepted;
    std::string again;
    ASSERT_TRUE(prettyJSON(printed, &again)) << "payload: " << payload;
    ASSERT_EQ(again, printed) << "payload: " << payload;
  }
  // Guards against a loop that tests nothing: if nearly all payloads were refused, the checks
  // above would hardly run. Unedited seeds alone should supply about 5000 / 4 = 1250.
  EXPECT_GT(accepted, 1000);
}

// `depth` arrays, or objects ({"a": ...}), nested in one another, the innermost one
// empty.
std::string nestedPayload(int depth, bool objects) {
  // The depth includes the innermost empty container, so depth 3 has two outer levels. It must be
  // at least 1, because 0 would wrap round to a huge unsigned count.
  const auto outer = static_cast<std::size_t>(depth - 1);
  std::string payload;
  for (std::size_t level = 0; level < outer; ++level) payload += objects ? "{\"a\":" : "[";
  payload += objects ? "{}" : "[]";
  payload.append(outer, objects ? '}' : ']');
  return payload;
}

// How nestedPayload(depth, objects) prints.
std::string nestedPrinted(int depth, bool objects) {
  // Opening lines end in a newline, and the key is put after the indent of the line that follows;
  // arrays have no key.
  const std::string_view open = objects ? "{\n" : "[\n";
  const std::string_view key = objects ? "\"a\": " : "";
  const auto outer = static_cast<std::size_t>(depth - 1);
  std::string printed;
  // The indents add up to 2 * outer * outer blanks: outer * (outer + 1) on the way in and outer *
  // (outer - 1) on the way out. The other characters come to at most 9 a level, which the extra 16
  // cover, so the string does not have to grow while it is built.
  printed.reserve(2 * outer * (outer + 8));
  for (std::size_t level = 0; level < outer; ++level) {
    printed.append(open).append(2 * (level + 1), ' ').append(key);
  }
  printed += objects ? "{}" : "[]";
  // Counts down from outer - 1 to 0. The test comes before the decrement, so the unsigned level
  // does not wrap inside the loop.
  for (std::size_t level = outer; level-- > 0;) {
    printed.append("\n").append(2 * level, ' ').push_back(objects ? '}' : ']');
  }
  return printed;
}

// Compares both helpers with text written by hand. The test of the depth limit relies on them and
// cannot show a readable difference when they are wrong.
TEST(PrettyJSONTest, SmallNesting) {
  EXPECT_EQ(nestedPayload(3, false), "[[[]]]");
  EXPECT_EQ(pretty(nestedPayload(3, false)), "[\n  [\n    []\n  ]\n]");
  EXPECT_EQ(nestedPrinted(3, false), "[\n  [\n    []\n  ]\n]");
  EXPECT_EQ(nestedPayload(3, true), R"({"a":{"a":{}}})");
  EXPECT_EQ(pretty(nestedPayload(3, true)), "{\n  \"a\": {\n    \"a\": {}\n  }\n}");
  EXPECT_EQ(nestedPrinted(3, true), "{\n  \"a\": {\n    \"a\": {}\n  }\n}");
}

// The limit itself is accepted and one level more is refused, for arrays and objects alike.
TEST(PrettyJSONTest, NestingUpToTheDepthLimit) {
  for (const bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    std::string text;
    ASSERT_TRUE(prettyJSON(nestedPayload(maxJSONDepth, objects), &text));
    // Compared whole, but not printed on failure: it is some 200 MB.
    EXPECT_TRUE(text == nestedPrinted(maxJSONDepth, objects)) << "printed text differs";

    // text still holds the large document from the call before, so the check after this one also
    // shows that a refusal clears it.
    EXPECT_FALSE(prettyJSON(nestedPayload(maxJSONDepth + 1, objects), &text));
    EXPECT_EQ(text, "");
  }
}

}  // namespace
}  // namespace kvd::json
