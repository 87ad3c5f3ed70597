/*
 * Checks the indenting JSON printer through tables of payloads with their exact output, random
 * damage to valid documents, and documents nested to the depth limit. Most tables go through
 * pretty(), which runs a payload through prettyJSON, IsJSONDocument and PrintPrettyJSONFromText
 * and fails when they disagree, so one row covers three entry points. The printed form is
 * canonical: object keys decoded, deduplicated and sorted by bytes, numbers in a double's shortest
 * digits, and a fixed set of characters escaped. Anything that is not a whole object or array
 * yields nullopt, which stands for printing the payload as stored. The largest documents bypass
 * pretty() and are compared whole or piece by piece as they arrive.
 */
#include "kvd/json/pretty.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kvd/base/str_cat.h"

namespace kvd::json {
namespace {

// The indented text that PrintPrettyJSONFromText writes, or nullopt when it refuses the
// payload.
std::optional<std::string> printedFromText(std::string_view payload) {
  std::string text;
  // The writer hands over its text in pieces, and concatenating them in order of arrival gives the
  // document. Whatever arrived before a refusal is dropped with the local string, so the caller
  // sees either a complete text or nullopt.
  const TextOut append = [&text](std::string_view piece) {
    text += piece;
    // True asks the writer to go on. False would end the writing early while the call still
    // reported success, and a truncated text would then pass for the whole one.
    return true;
  };
  if (!PrintPrettyJSONFromText(payload, append)) return std::nullopt;
  return text;
}

// The printed document, or nullopt when the payload is printed as stored. The
// validate-only entry must come to the same decision on every payload, and the writing
// from the text read again to the same text.
std::optional<std::string> pretty(std::string_view payload) {
  // The string starts out filled so that two contracts show: on success prettyJSON must replace
  // the old content rather than append to it, and on refusal it must clear it. With an empty
  // string at the start, neither slip would be noticed.
  std::string text = "left over from an earlier payload";
  const bool reindented = prettyJSON(payload, &text);
  // The checks here are EXPECT and not ASSERT because a fatal assertion returns without a value,
  // which does not compile in a function that returns one. A disagreement is therefore recorded
  // and the helper still hands its result to the caller's own comparison.
  EXPECT_EQ(IsJSONDocument(payload), reindented) << "payload: " << payload;
  const std::optional<std::string> fromText = printedFromText(payload);
  if (reindented) {
    // An optional compared with a plain string is unequal when it holds nothing, so a refusal by
    // the text-based writer fails here just as a different text does.
    EXPECT_EQ(fromText, text) << "payload: " << payload;
    return text;
  }
  EXPECT_EQ(fromText, std::nullopt) << "payload: " << payload;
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

// Three documents that combine the rules which the later tables take one at a time. A failure here
// together with one below points to the rule; a failure here alone points to how the rules
// interact.
TEST(PrettyJSONTest, WorkedExamples) {
  // The key b comes twice. The value 2 replaces 1, and the sort then puts a, with its array, in
  // front of it. Empty containers stay on one line as {} and [], while a container with content
  // puts each element on its own line, two spaces deeper.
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

  // Plain notation runs from 1e-6 up to, but not including, 1e21. So 1e20 is written out with its
  // zeros, and 21 nines, which round to the double 1e21, print as 1e+21. 9007199254740993 is
  // 2^53+1, halfway between two doubles, and goes to the even 9007199254740992. 1e-400 is too
  // small for a double and becomes 0 instead of being refused.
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

// Each row breaks the grammar in one way, so a row that starts to print names the rule that was
// loosened. Rows come in groups by the place of the breach: in front, behind, in the structure, in
// a literal, in a number or in a string.
TEST(PrettyJSONTest, PayloadsPrintedAsStored) {
  using namespace std::string_view_literals;
  const struct {
    const char* what;
    // Rows with a NUL byte need the sv suffix. A view built from a plain literal ends at the first
    // NUL, so "\0[]" would shrink to an empty payload and "[]\0" to a valid document.
    std::string_view payload;
  } cases[] = {
      // Not an object or array, or nothing at all.
      {"nothing", ""},
      {"only whitespace and a byte order mark", " \t\r\n\xEF\xBB\xBF"},
      {"a string", R"("just text")"},
      {"a number", "42"},
      {"true", "true"},
      {"null", "null"},
      // Only BOM, SPACE, TAB, CR and LF are skipped in front; a BOM cut short is not one.
      {"a form feed in front", "\f{}"},
      {"a vertical tab in front", "\v[]"},
      {"a NUL in front", "\0[]"sv},
      {"a no-break space in front", "\xC2\xA0[]"},
      {"a byte order mark cut short in front", "\xEF\xBB[]"},
      // Anything but whitespace after the document.
      {"text after the document", R"({"a":1} x)"},
      {"a byte order mark after the document", "[]\xEF\xBB\xBF"},
      {"a NUL after the document", "[]\0"sv},
      {"a second document", "[][]"},
      {"a form feed after the document", "{}\f"},
      // Structure.
      {"an array never closed", "["},
      {"an array cut after a value", "[1"},
      {"an array cut after a comma", "[1,"},
      {"an object never closed", "{"},
      {"an object cut after a key", R"({"a")"},
      {"an object cut after a colon", R"({"a":)"},
      {"an object cut after a value", R"({"a":1)"},
      {"one bracket too many", "[1]]"},
      {"an array closed as an object", "[1}"},
      {"an object closed as an array", R"({"a":1])"},
      {"a trailing comma in an object", R"({"a":1,})"},
      {"a trailing comma in an array", "[1,]"},
      {"a leading comma", "[,1]"},
      {"two values without a comma", "[1 2]"},
      {"a key without a colon", R"({"a" 1})"},
      {"two members without a comma", R"({"a":1 "b":2})"},
      {"two colons", R"({"a"::1})"},
      {"a key without quotes", "{a:1}"},
      {"a key in single quotes", "{'a':1}"},
      {"a string in single quotes", "['a']"},
      {"a number as a key", "{1:1}"},
      {"a comment inside", "[/* note */1]"},
      {"a comment after", "[1]// note"},
      // Literals.
      {"True in capitals", "[True]"},
      {"NULL in capitals", "[NULL]"},
      {"a literal cut short", "[nul]"},
      {"a literal run on", "[truex]"},
      {"NaN", "[NaN]"},
      {"Infinity", "[Infinity]"},
      {"-Infinity", "[-Infinity]"},
      // Numbers.
      {"a leading zero", "[01]"},
      {"a negative leading zero", "[-01]"},
      {"two zeros", "[00]"},
      {"a plus sign", "[+1]"},
      {"no digit before the point", "[.5]"},
      {"no digit after the point", "[1.]"},
      {"no digit after the point, then an exponent", "[1.e5]"},
      {"no exponent digits", "[1e]"},
      {"no exponent digits after the sign", "[1e+]"},
      {"a minus sign alone", "[-]"},
      {"two minus signs", "[--1]"},
      {"hexadecimal", "[0x10]"},
      {"too large a double", "[1e400]"},
      {"too large a double, negative", "[-1e400]"},
      {"just past the largest double", "[1.7976931348623159e308]"},
      // Strings.
      {"a raw tab in a string", "[\"tab\there\"]"},
      {"a raw line break in a string", "[\"line\nbreak\"]"},
      {"a raw NUL in a string", "[\"nul\0byte\"]"sv},
      {"a string never closed", "[\"unterminated]"},
      {"an \\x escape", R"(["\x41"])"},
      {"an \\U escape", R"(["\U0041"])"},
      {"an escaped single quote", R"(["\'"])"},
      {"a \\u escape cut short", R"(["\u004"])"},
      {"a \\u escape with a letter past F", R"(["\u00G1"])"},
      {"a \\u escape cut short after a high surrogate", R"(["\ud800\u12"])"},
      {"a backslash at the very end", "[\"\\"},
      // The same past the first block of a string, and in keys.
      {"an \\x escape after a long run", R"(["0123456789abcdefghij\x41"])"},
      {"a raw tab after a long run", "[\"0123456789abcdefghij\tx\"]"},
      {"a string never closed after a long run", "[\"0123456789abcdefghijklmnop"},
      {"an \\x escape after invalid UTF-8", "[\"\xFF\\x41\"]"},
      {"an \\x escape in a key", R"({"\x41":1})"},
      {"a raw line break in a key", "{\"a\nb\":1}"},
  };
  for (const auto& c : cases) {
    // Beyond the nullopt seen here, pretty() also requires that the validating call and the
    // text-based writer refuse the payload and that the output string ends up empty.
    EXPECT_EQ(pretty(c.payload), std::nullopt) << c.what;
  }
}

TEST(PrettyJSONTest, AppendingKeepsWhatIsThere) {
  std::string out = "record 1\n";
  ASSERT_TRUE(AppendPrettyJSON(R"({"b":[1,"x"],"a":{}})", &out));
  // The document follows the earlier content directly: AppendPrettyJSON adds no separator in front
  // and no line feed at the end, so both are up to the caller.
  EXPECT_EQ(out, "record 1\n{\n  \"a\": {},\n  \"b\": [\n    1,\n    \"x\"\n  ]\n}");

  // The two rows differ in how much has been read when the refusal comes. The first can be turned
  // down at its first byte. In the second the object is complete, and the breach is the x behind
  // it, so text already appended by then would have to be taken back.
  const struct {
    const char* what;
    std::string_view payload;
  } refused[] = {
      {"refused early: not an object or array", "\"text\""},
      {"refused late: a breach at the very end", "{\"a\":[1,2,3],\"b\":\"x\"} x"},
  };
  for (const auto& c : refused) {
    // The output is set again for each row, so that text left behind by one refusal cannot be
    // mistaken for a fault in the next.
    out = "record 2\n";
    EXPECT_FALSE(AppendPrettyJSON(c.payload, &out)) << c.what;
    EXPECT_EQ(out, "record 2\n") << c.what;
  }
}

// One row of a table: a label for the failure message, the input, and the exact text expected. The
// loops unpack rows by position, so the order of the fields matters. The Numbers table puts a bare
// number in payload and text, and its loop adds the array around both.
struct Printed {
  const char* what;
  std::string_view payload;
  std::string_view text;
};

// Pins the white space of the output and shows that white space in the input has no influence on
// it. Byte order marks in front may be repeated and mixed with blanks; the table of refused
// payloads holds the counterpart, a mark behind the document.
TEST(PrettyJSONTest, LayoutAndSkipping) {
  const Printed cases[] = {
      {"an empty object", "{}", "{}"},
      {"an empty array with whitespace inside", "[ \t\r\n]", "[]"},
      {"an empty object with whitespace inside", "{ \n }", "{}"},
      {"whitespace and byte order marks in front", "\n\xEF\xBB\xBF\t\xEF\xBB\xBF\r [1]", "[\n  1\n]"},
      {"whitespace after", "[1] \t\r\n", "[\n  1\n]"},
      {"whitespace everywhere, containers nested", " [ 1 , { \"a\" : [ ] , \"b\" : { } } , [ [ 2 ] ] ] ",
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
      {"the literals", "[true,false,null]", "[\n  true,\n  false,\n  null\n]"},
      {"strings with characters to escape", R"(["ab","<&>","cd"])",
       "[\n  \"ab\",\n  \"\\u003c\\u0026\\u003e\",\n  \"cd\"\n]"},
  };
  for (const auto& [what, payload, text] : cases) {
    EXPECT_EQ(pretty(payload), text) << what;
  }
}

TEST(PrettyJSONTest, KeysAreDecodedDeduplicatedAndSortedByBytes) {
  const Printed cases[] = {
      {"a repeated key: the last wins", R"({"a":1,"a":2})", "{\n  \"a\": 2\n}"},
      {"a key escaped repeats the plain one", R"({"a":1,"\u0061":2})", "{\n  \"a\": 2\n}"},
      {"three times: the last wins, in the first one's place", R"({"\u0061":1,"a":[2],"b":0,"a":3})",
       "{\n  \"a\": 3,\n  \"b\": 0\n}"},
      {"the earlier value's subtree goes with it", R"({"x":{"y":[1,2]},"x":[]})", "{\n  \"x\": []\n}"},
      // Byte order: the empty key first, prefixes before longer keys, digits before <
      // before capitals before small letters, ASCII before anything else.
      {"byte order", R"({"b":1,"\u00e9":2,"ab":3,"a":4,"":5,"B":6,"<":7,"10":8,"9":9})",
       "{\n  \"\": 5,\n  \"10\": 8,\n  \"9\": 9,\n  \"\\u003c\": 7,\n  \"B\": 6,\n"
       "  \"a\": 4,\n  \"ab\": 3,\n  \"b\": 1,\n  \"\xC3\xA9\": 2\n}"},
      // Bytes compare unsigned: U+00E9 (C3 A9) before U+4E2D (E4 B8 AD).
      {"bytes compare unsigned", "{\"\xE4\xB8\xAD\":1,\"\xC3\xA9\":2}",
       "{\n  \"\xC3\xA9\": 2,\n  \"\xE4\xB8\xAD\": 1\n}"},
      {"each object sorts its own keys, at every depth", R"([{"b":{"d":1,"c":2},"a":0},{"z":1,"y":2}])",
       "[\n  {\n    \"a\": 0,\n    \"b\": {\n      \"c\": 2,\n      \"d\": 1\n    }\n  },\n"
       "  {\n    \"y\": 2,\n    \"z\": 1\n  }\n]"},
      {"keys alike in their first eight bytes", R"({"abcdefghij":1,"abcdefghi":2,"abcdefgh\u0000":3,"abcdefgh":4})",
       "{\n  \"abcdefgh\": 4,\n  \"abcdefgh\\u0000\": 3,\n  \"abcdefghi\": 2,\n"
       "  \"abcdefghij\": 1\n}"},
      {"keys that differ only by NULs", R"({"a\u0000b":1,"a":2,"a\u0000":3,"a\u0000":4})",
       "{\n  \"a\": 2,\n  \"a\\u0000\": 4,\n  \"a\\u0000b\": 1\n}"},
      {"invalid bytes are replaced before keys are compared", "{\"\xFF\":1,\"\\ufffd\":2}",
       "{\n  \"\xEF\xBF\xBD\": 2\n}"},
  };
  for (const auto& [what, payload, text] : cases) {
    EXPECT_EQ(pretty(payload), text) << what;
  }
}

TEST(PrettyJSONTest, KeysOfObjectsAlikeAfterOneAnother) {
  // Objects of as many keys, starting with the same letter, one after another in one
  // process: each must take its own order, whatever the one before took.
  const Printed cases[] = {
      {"first", R"({"b":1,"a":2,"c":3})", "{\n  \"a\": 2,\n  \"b\": 1,\n  \"c\": 3\n}"},
      {"the same order", R"({"b":4,"a":5,"c":6})", "{\n  \"a\": 5,\n  \"b\": 4,\n  \"c\": 6\n}"},
      {"another order", R"({"b":1,"c":2,"a":3})", "{\n  \"a\": 3,\n  \"b\": 1,\n  \"c\": 2\n}"},
      {"a key repeated", R"({"b":1,"a":2,"b":3})", "{\n  \"a\": 2,\n  \"b\": 3\n}"},
      {"a key repeated again", R"({"b":1,"a":2,"b":3})", "{\n  \"a\": 2,\n  \"b\": 3\n}"},
      {"other keys in the same places", R"({"bz":1,"ba":2,"c":3})", "{\n  \"ba\": 2,\n  \"bz\": 1,\n  \"c\": 3\n}"},
      {"alike in their first eight bytes", R"({"bbbbbbbbz":1,"bbbbbbbba":2,"c":3})",
       "{\n  \"bbbbbbbba\": 2,\n  \"bbbbbbbbz\": 1,\n  \"c\": 3\n}"},
      {"and the other way", R"({"bbbbbbbba":1,"bbbbbbbbz":2,"c":3})",
       "{\n  \"bbbbbbbba\": 1,\n  \"bbbbbbbbz\": 2,\n  \"c\": 3\n}"},
      {"nested, both sizes", R"([{"b":1,"a":{"b":2,"a":3}},{"b":1,"a":{"a":2,"b":3}}])",
       "[\n  {\n    \"a\": {\n      \"a\": 3,\n      \"b\": 2\n    },\n    \"b\": 1\n  },\n"
       "  {\n    \"a\": {\n      \"a\": 2,\n      \"b\": 3\n    },\n    \"b\": 1\n  }\n]"},
  };
  // The rows run in table order, and that order is part of the test. The second object repeats the
  // arrangement b, a, c of the first, and the third has the same first letters as b, c, a. Sorting
  // the table or moving rows would lose those transitions.
  for (const auto& [what, payload, text] : cases) {
    EXPECT_EQ(pretty(payload), text) << what;
  }
}

TEST(PrettyJSONTest, ManyKeysSortedAndDeduplicated) {
  // More keys than objects usually have, in reverse order, each written three times; and
  // enough of them for a payload too large for the tree, whose keys are sorted and
  // thinned out while they are gathered.
  for (const int count : {100, 6000}) {
    // Both sizes run through the same lines, so the trace is what tells a failure at 100 keys from
    // one at 6000.
    SCOPED_TRACE(count);
    std::string payload = "{";
    std::string printed = "{";
    for (int round = 0; round < 3; ++round) {
      // Counting down gives the sort the reverse of numeric order, and the three rounds put the
      // repeats of a key a whole round apart instead of side by side.
      for (int i = count - 1; i >= 0; --i) {
        if (payload.size() > 1) payload += ",";
        // The value tells which round wrote it: k42 gets 42, then 100042, then 200042, and the
        // last must win. This works as long as count stays at or below 100000; beyond that, values
        // of different rounds would overlap.
        payload += StrCat("\"k", i, "\":", round * 100000 + i);
      }
    }
    payload += "}";
    std::vector<std::string> keys;
    for (int i = 0; i < count; ++i) keys.push_back(StrCat("k", i));
    // The expected order is that of the key text, so k10 comes before k2. Sorting the indexes as
    // numbers would give a different document.
    std::sort(keys.begin(), keys.end());
    for (const std::string& key : keys) {
      if (printed.size() > 1) printed += ",";
      // After the sort a key's position no longer tells its index, so the number is read back from
      // the key: "k42" gives 42 and the expected value 200042 of the third round.
      printed += StrCat("\n  \"", key, "\": ", 200000 + std::stoi(key.substr(1)));
    }
    printed += "\n}";
    EXPECT_EQ(pretty(payload), printed);
  }
}

// What the writing from the text steps over while it gathers an object's keys: values
// large enough to be marked where they end and small ones read through, brackets and
// quotation marks inside strings, values of repeated keys that are dropped, long keys,
// and keys alike in their first bytes whose escapes decide their order. Both ways must
// print the same (pretty() compares them).
TEST(PrettyJSONTest, ValuesSteppedOverWhileKeysAreGathered) {
  // A value full of traps for code that looks for its end by counting brackets. The first string
  // holds ] and } as text and an escaped quotation mark, and it ends in an escaped backslash, so
  // the quotation mark after that one is real. Taking it for an escaped one would run past the end
  // of the string.
  const std::string big = R"([" ] } \" \\", {"in": "[{", "deeper": {"x": [1, 2, {"y": "}]"}]}}, 12345678901234567890])";
  // Decoded, this is 150 k, an A and 60 k. The fourth case sets it beside a key with 59 k after
  // the A, which is a prefix one character shorter. The two are distinct, and telling them apart
  // takes decoding the escape and comparing to the very end.
  const std::string longKey = std::string(150, 'k') + R"(\u0041)" + std::string(60, 'k');
  const std::string cases[] = {
      StrCat(R"({"b": )", big, R"(, "a": )", big, R"(, "c": 1})"),
      StrCat(R"({"a": )", big, R"(, "a": {"small": []}, "b": [)", big, ",", big, "]}"),
      StrCat(R"({"a": {"b": {"c": )", big, R"(, "a": 1}, "a": )", big, R"(}, " ": [{"z": )", big, R"(, "y": 0}]})"),
      StrCat("{\n\t\"", longKey, "\" :\r\n", big, " , \"", std::string(150, 'k'), "A", std::string(59, 'k'),
             "\" : 0 }"),
      StrCat(R"({"abcd\u0065": )", big, R"(, "abcde": 1, "abcd\u0066": 2, "abcd": 3, "ab\u0063d": 4, "abc\"": 5})"),
      StrCat("{\"\xFF", "abc\": 1, \"\xFE", "abc\": ", big, R"(, "\ufffdabc": 2, "\ufffdabd": 3})"),
      StrCat(R"([{"k": )", big, R"(}, {"k": 1, "k": )", big, R"(}, {}, {"": )", big, "}]"),
  };
  for (const std::string& payload : cases) {
    // The weight lies in pretty(), which compares the two writers with each other; here it is
    // enough that the payload is accepted. The fifth case is then checked against a fixed text as
    // well, since two writers that agree could still both be mistaken.
    EXPECT_NE(pretty(payload), std::nullopt) << payload;
  }
  // Repeated keys are found by their decoded text, wherever they stand.
  EXPECT_EQ(pretty(cases[4]), "{\n  \"abc\\\"\": 5,\n  \"abcd\": 4,\n  \"abcde\": 1,\n  \"abcdf\": 2\n}");
}

TEST(PrettyJSONTest, StringEscapesAndUTF8) {
  const struct {
    const char* what;
    std::string_view string;  // Between the quotation marks of the payload.
    // Unlike the input this is an owning string, because many expected texts are put together at
    // run time by fffd() and StrCat; a view would outlive the temporary it points to.
    std::string printed;      // Between those of the printed document.
  } cases[] = {
      {"escaped quotation mark, backslash and slash", R"(\"\\\/)", R"(\"\\/)"},
      {"a long string with escapes",
       R"(long strings are read and written word by word: \"quoted\", back\\slash, \n\t\u0001)",
       R"(long strings are read and written word by word: \"quoted\", back\\slash, \n\t\u0001)"},
      {"the short escapes", R"(\b\f\n\r\t)", R"(\b\f\n\r\t)"},
      {"NUL", R"(\u0000)", R"(\u0000)"},
      {"control characters, written in small letters", R"(\u001B\u001f\u0001)", R"(\u001b\u001f\u0001)"},
      {"\\u escapes of the characters with short escapes", R"(\u0008\u0009\u000A\u000c\u000D)", R"(\b\t\n\f\r)"},
      {"the characters escaped for HTML", "<>&", R"(\u003c\u003e\u0026)"},
      {"a long string with characters escaped for HTML", "long enough to be read word by word: <b> & </b>",
       R"(long enough to be read word by word: \u003cb\u003e \u0026 \u003c/b\u003e)"},
      {"\\u escapes of the characters escaped for HTML", R"(\u003C\u003e\u0026)", R"(\u003c\u003e\u0026)"},
      {"DEL, raw and escaped", "\x7F \\u007f", "\x7F \x7F"},
      {"\\u escapes of letters", R"(\u00e9\u00C9)", "\xC3\xA9\xC3\x89"},
      {"the line and paragraph separators, raw", "\xE2\x80\xA8\xE2\x80\xA9", R"(\u2028\u2029)"},
      {"the line and paragraph separators, escaped", R"(\u2028\u2029)", R"(\u2028\u2029)"},
      {"a line separator inside text", "one line\xE2\x80\xA8the next", R"(one line\u2028the next)"},
      {"the neighbours of the line separator and a symbol", "\xE2\x80\xA7\xE2\x80\xAA\xE2\x82\xAC",
       "\xE2\x80\xA7\xE2\x80\xAA\xE2\x82\xAC"},
      {"the replacement character and the byte order mark", R"(\ufffd\uFEFF)", StrCat(fffd(), "\xEF\xBB\xBF")},
      // Surrogates: a pair is one character, anything else U+FFFD.
      {"a surrogate pair", R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {"the last surrogate pair", R"(\uDBFF\uDFFF)", "\xF4\x8F\xBF\xBF"},
      {"a high surrogate alone", R"(\ud800)", fffd()},
      {"a low surrogate alone", R"(\udc00)", fffd()},
      {"a pair in the wrong order", R"(\ude00\ud83d)", fffd(2)},
      {"a high surrogate before a letter", R"(\ud83dx)", StrCat(fffd(), "x")},
      {"a high surrogate before a short escape", R"(\ud83d\n)", StrCat(fffd(), R"(\n)")},
      {"a high surrogate before a \\u escape that is no low surrogate", R"(\ud83d\u0041)", StrCat(fffd(), "A")},
      {"a high surrogate before a pair", R"(\ud83d\ud83d\ude00)", StrCat(fffd(), "\xF0\x9F\x98\x80")},
      // Valid UTF-8 stays as it is, the four-byte bounds included.
      {"valid UTF-8 at the bounds of each length",
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      // Each byte where no valid sequence starts becomes U+FFFD on its own.
      {"a stray continuation byte", "a\x80z", StrCat("a", fffd(), "z")},
      {"overlong after C0", "\xC0\x80", fffd(2)},
      {"overlong after C1", "\xC1\xBF", fffd(2)},
      {"overlong after E0", "\xE0\x80\x80", fffd(3)},
      {"an encoded surrogate", "\xED\xA0\x80", fffd(3)},
      {"overlong after F0", "\xF0\x8F\xBF\xBF", fffd(4)},
      {"past U+10FFFF", "\xF4\x90\x80\x80", fffd(4)},
      {"bytes that start nothing", "\xF5\xF8\xFE\xFF", fffd(4)},
      {"a sequence cut short by a letter", "\xE2\x82z", StrCat(fffd(2), "z")},
      {"a two-byte sequence cut short by the quotation mark", "\xC3", fffd()},
      {"a four-byte sequence cut short by the quotation mark", "\xF0\x9F\x98", fffd(3)},
      {"a sequence cut short by an escape", "\xC3\\n", StrCat(fffd(), R"(\n)")},
      {"a three-byte sequence cut short by the quotation mark", "\xE2\x80", fffd(2)},
  };
  // Strings are scanned in blocks of bytes, and differently near the end of the text:
  // each case also stands at other offsets and distances from the end. Keys are decoded
  // as they are read and values as they are written, so each case is both.
  for (const auto& [what, string, printed] : cases) {
    // Three leads and two trails give six placements for each case, each tried once as a value and
    // once as a key. The dots of the lead print unchanged, and the trail is made of spaces because
    // white space is allowed behind the document.
    for (const std::size_t lead : {0u, 7u, 16u}) {
      for (const std::size_t trail : {0u, 16u}) {
        const std::string pad(lead, '.');
        const std::string payload = StrCat("[\"", pad, string, "\"]", std::string(trail, ' '));
        EXPECT_EQ(pretty(payload), inArray(StrCat("\"", pad, printed, "\"")))
            << what << ", after " << lead << " bytes, " << trail << " before the end";
        const std::string key = StrCat("{\"", pad, string, "\":0}", std::string(trail, ' '));
        EXPECT_EQ(pretty(key), StrCat("{\n  \"", pad, printed, "\": 0\n}"))
            << what << " in a key, after " << lead << " bytes, " << trail << " before the end";
      }
    }
  }
}

// Each round adds 10 bytes of input and 18 of output, so 30000 bytes grow to 54000, once in the
// key and once in the value. Room reckoned from the length of the input alone would not be enough,
// and no stretch of plain text gives the writer a rest.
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

// The expected text is that of the nearest double, not of the digits given. For 2^53+3 the
// neighbours end in 994 and 996, and the tie goes to 996, whose significand is even. Size has to
// be judged with digits and exponent together: 0.0000000000000000000001e330 looks too large by its
// exponent, but is 1e308. Underflow gives a zero that keeps its sign, whereas overflow refuses the
// whole payload.
TEST(PrettyJSONTest, Numbers) {
  const Printed cases[] = {
      {"zero", "0", "0"},
      {"negative zero", "-0", "-0"},
      {"zero with a fraction and an exponent", "0.0e5", "0"},
      {"negative zero with a fraction", "-0.000", "-0"},
      {"a zero fraction", "1.0", "1"},
      {"a capital E and a plus sign", "1E+2", "100"},
      {"an exponent", "1e2", "100"},
      {"a trailing zero", "-12.50", "-12.5"},
      {"a tenth", "0.1", "0.1"},
      {"a plain fraction", "123.456", "123.456"},
      {"the largest power of ten in plain notation", "1e20", "100000000000000000000"},
      {"the smallest power of ten in exponent notation", "1e21", "1e+21"},
      {"a negative number in exponent notation", "-1e21", "-1e+21"},
      {"21 nines round up to 1e21", "999999999999999999999", "1e+21"},
      {"more digits than a double holds", "123456789012345678901234", "1.2345678901234569e+23"},
      {"the smallest power of ten in plain notation", "0.000001", "0.000001"},
      {"a small negative number in plain notation", "-0.0000012345", "-0.0000012345"},
      {"just below 1e-6", "9.999e-7", "9.999e-7"},
      {"the largest power of ten below 1e-6", "1e-7", "1e-7"},
      {"an exponent that moves the point", "100e-9", "1e-7"},
      {"a small number", "2.5e-100", "2.5e-100"},
      {"a large number", "1.5e300", "1.5e+300"},
      {"20 digits: the double's shortest digits", "12345678901234567890", "12345678901234567000"},
      {"2^53+1 rounds to even, down", "9007199254740993", "9007199254740992"},
      {"-(2^53+1) rounds to even too", "-9007199254740993", "-9007199254740992"},
      {"2^53+3 rounds to even, up", "9007199254740995", "9007199254740996"},
      {"2^53+1 and a little more rounds up", "9007199254740993.0000000000000000000000001", "9007199254740994"},
      {"the shortest digits that tell a double apart", "0.30000000000000004", "0.30000000000000004"},
      {"a large number that stays in plain notation", "123456789012345680000", "123456789012345680000"},
      {"the largest double", "1.7976931348623157e308", "1.7976931348623157e+308"},
      {"rounds down to the largest double", "1.7976931348623158e308", "1.7976931348623157e+308"},
      {"the smallest normal double", "2.2250738585072014e-308", "2.2250738585072014e-308"},
      {"the largest subnormal double", "2.225073858507201e-308", "2.225073858507201e-308"},
      {"the smallest subnormal", "5e-324", "5e-324"},
      {"the smallest subnormal, negative, every digit", "-4.9406564584124654e-324", "-5e-324"},
      {"rounds up to the smallest subnormal", "3e-324", "5e-324"},
      {"just above half the smallest subnormal", "2.4703282292062328e-324", "5e-324"},
      {"just below half the smallest subnormal", "2.4703282292062327e-324", "0"},
      // Exactly half the smallest subnormal: the tie goes to zero, and one more digit
      // tips it over.
      {"exactly half the smallest subnormal: the tie goes to zero",
       "2.4703282292062327208828439643411068618252990130716238221279284125033775363510437593264"
       "99181808179961898982823477228588654633283551779698981993873980053909390631503565951557"
       "02263922908583924491051844359318028499365361525003193704576782492193656236698636584807"
       "57001585769269903706311928279558551332927834338409351978015531246597263579574622766465"
       "27282722005637400648549997709659947045402082816622623785739345073633900796776193057750"
       "67401763246736009689513405355374585166611342237666786041621596804619144672918403005300"
       "57530849048765391711386591646239524912623653881879636239373280423891018672348497668235"
       "08986338858792562830275599565752445550725518931369083625477918694866799496832404970582"
       "10285131854513962138377228261454376934125320985913276672363281250e-324",
       "0"},
      {"one more digit past half",
       "2.4703282292062327208828439643411068618252990130716238221279284125033775363510437593264"
       "99181808179961898982823477228588654633283551779698981993873980053909390631503565951557"
       "02263922908583924491051844359318028499365361525003193704576782492193656236698636584807"
       "57001585769269903706311928279558551332927834338409351978015531246597263579574622766465"
       "27282722005637400648549997709659947045402082816622623785739345073633900796776193057750"
       "67401763246736009689513405355374585166611342237666786041621596804619144672918403005300"
       "57530849048765391711386591646239524912623653881879636239373280423891018672348497668235"
       "08986338858792562830275599565752445550725518931369083625477918694866799496832404970582"
       "10285131854513962138377228261454376934125320985913276672363281251e-324",
       "5e-324"},
      {"underflow to zero", "1e-400", "0"},
      {"underflow to negative zero", "-1e-400", "-0"},
      {"underflow in a long fraction",
       "0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000001",
       "0"},
      {"a huge negative exponent", "-1e-99999999999999999999999", "-0"},
      {"zero with a huge exponent", "0e99999999999999999999999", "0"},
      {"a small fraction with a large exponent", "0.0000000000000000000001e330", "1e+308"},
      {"many digits with a small exponent", "100000000000000000000000000000000000000000e-350", "1e-309"},
  };
  for (const auto& [what, number, text] : cases) {
    // The number is wrapped in an array because a bare number is not a document and would be
    // refused.
    EXPECT_EQ(pretty(StrCat("[", number, "]")), inArray(text)) << what;
  }
}

// What is printed reads back as the same document: printing it again changes nothing.
// Damaged variants of a few documents reach corners that the tables above do not.
TEST(PrettyJSONTest, PrintedTextPrintsAsItself) {
  const std::string_view seeds[] = {
      "{\"b\":[1.5e3,-0,0.1,1e21,true,null],\"a\":{\"\\ud83d\\ude00\":\"\xF0\x9F\x98\x80\"},\"a\":2}",
      "[\"t\\u00e9\xC3\xA9\xE2\x80\xA8<&>\\n\\u001b\\ud800\",{\"\":[],\"k\":{}},123456789012345678]",
  };
  // A fixed seed makes each run damage the documents in the same way, so a failure can be
  // repeated. Drawing with % from the engine keeps this true across standard libraries: the
  // standard fixes the output of mt19937, but not that of the distributions.
  std::mt19937 rng(11);
  int accepted = 0;
  for (int i = 0; i < 5000; ++i) {
    std::string payload(seeds[static_cast<std::size_t>(i) % std::size(seeds)]);
    // Zero to three edits are made. With zero the seed goes through undamaged, which about one
    // round in four does.
    for (unsigned edits = rng() % 4; edits > 0; --edits) {
      // The position may equal the size, one past the last byte. Insertion there appends;
      // overwriting and erasing have nothing to act on and are skipped by their own checks. The
      // added one also keeps the divisor above zero.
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
    // ASSERT ends the test at the first bad payload, since one broken rule could otherwise report
    // thousands of the 5000 variants.
    ASSERT_EQ(IsJSONDocument(payload), reindented) << "payload: " << payload;
    ASSERT_EQ(printedFromText(payload), reindented ? std::optional(printed) : std::nullopt) << "payload: " << payload;
    if (!reindented) continue;
    ++accepted;
    std::string again;
    ASSERT_TRUE(prettyJSON(printed, &again)) << "payload: " << payload;
    // Equality holds because printing leaves nothing more to normalise: keys are already sorted
    // and unique, escapes have their one form, and numbers are at their shortest digits, which
    // read back as the same double.
    ASSERT_EQ(again, printed) << "payload: " << payload;
  }
  // Guards against a loop that passes because it skips nearly everything: the checks on the second
  // printing run for accepted payloads alone. Undamaged seeds by themselves account for about 1250
  // of the 5000 rounds.
  EXPECT_GT(accepted, 1000);
}

// `depth` arrays, or objects ({"a": ...}), nested in one another, the innermost one
// empty.
std::string nestedPayload(int depth, bool objects) {
  // The innermost container is written apart from the others, so the loops handle depth - 1
  // levels. The depth must be at least 1: with 0 the conversion to an unsigned type would wrap to
  // an enormous count.
  const auto outer = static_cast<std::size_t>(depth - 1);
  std::string payload;
  for (std::size_t level = 0; level < outer; ++level) payload += objects ? "{\"a\":" : "[";
  payload += objects ? "{}" : "[]";
  payload.append(outer, objects ? '}' : ']');
  return payload;
}

// How nestedPayload(depth, objects) prints.
std::string nestedPrinted(int depth, bool objects) {
  const std::string_view open = objects ? "{\n" : "[\n";
  const std::string_view key = objects ? "\"a\": " : "";
  const auto outer = static_cast<std::size_t>(depth - 1);
  std::string printed;
  // Enough for the whole text in one allocation. With n outer levels the arrays take 2n² + 4n + 2
  // bytes and the objects 5 more per level for the key, 2n² + 9n + 2, against 2n² + 16n reserved.
  // At 10000 levels that is about 200 MB, which repeated growth would copy again and again.
  printed.reserve(2 * outer * (outer + 8));
  for (std::size_t level = 0; level < outer; ++level) {
    printed.append(open).append(2 * (level + 1), ' ').append(key);
  }
  printed += objects ? "{}" : "[]";
  // The test comes before the decrement, so the body sees outer - 1 down to 0 and is skipped when
  // outer is 0. The usual level >= 0 would hold forever with an unsigned counter.
  for (std::size_t level = outer; level-- > 0;) {
    printed.append("\n").append(2 * level, ' ').push_back(objects ? '}' : ']');
  }
  return printed;
}

// Checks the two helpers against texts written by hand. The next test relies on them at full
// depth, where a mismatch is reported without showing the texts, so a slip in a helper has to come
// to light here.
TEST(PrettyJSONTest, SmallNesting) {
  EXPECT_EQ(nestedPayload(3, false), "[[[]]]");
  EXPECT_EQ(pretty(nestedPayload(3, false)), "[\n  [\n    []\n  ]\n]");
  EXPECT_EQ(nestedPrinted(3, false), "[\n  [\n    []\n  ]\n]");
  EXPECT_EQ(nestedPayload(3, true), R"({"a":{"a":{}}})");
  EXPECT_EQ(pretty(nestedPayload(3, true)), "{\n  \"a\": {\n    \"a\": {}\n  }\n}");
  EXPECT_EQ(nestedPrinted(3, true), "{\n  \"a\": {\n    \"a\": {}\n  }\n}");
}

TEST(PrettyJSONTest, NestingUpToTheDepthLimit) {
  for (const bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    std::string text;
    // ASSERT, because the comparisons below mean nothing when the document at exactly the limit is
    // refused.
    ASSERT_TRUE(prettyJSON(nestedPayload(maxJSONDepth, objects), &text));
    EXPECT_TRUE(IsJSONDocument(nestedPayload(maxJSONDepth, objects)));
    // Compared whole, but not printed on failure: it is some 200 MB.
    const std::string expected = nestedPrinted(maxJSONDepth, objects);
    EXPECT_TRUE(text == expected) << "printed text differs";
    EXPECT_TRUE(printedFromText(nestedPayload(maxJSONDepth, objects)) == expected)
        << "text printed from the text differs";
    EXPECT_EQ(printedFromText(nestedPayload(maxJSONDepth + 1, objects)), std::nullopt);

    // The string still holds the large text of the accepted document. One level too many must
    // therefore not just be refused but also clear it, which the last check of the loop confirms.
    EXPECT_FALSE(prettyJSON(nestedPayload(maxJSONDepth + 1, objects), &text));
    EXPECT_FALSE(IsJSONDocument(nestedPayload(maxJSONDepth + 1, objects)));
    EXPECT_EQ(text, "");
  }
}

// The indented form of arrays nested as deep as allowed with `values` zeros innermost,
// made a line at a time: at its size it is compared as it arrives, never held whole.
class DeepArrayLines {
 public:
  // The count must be at least 1. With no values the innermost array would be empty and print as
  // [] on one line, while the lines made here would put its brackets on two.
  explicit DeepArrayLines(int values) : values_(values) {}

  // The next line and the line feed before it, or false after the last line.
  bool Next(std::string* text) {
    const int depth = maxJSONDepth;
    // Only the first line goes without a line feed in front, so the lines joined together end
    // without one, as the printed text does. The string is overwritten even when the call then
    // returns false, so its content counts only after true.
    text->assign(line_ == 0 ? 0 : 1, '\n');
    if (line_ < depth) {
      text->append(2 * static_cast<size_t>(line_), ' ').append("[");
    } else if (line_ < depth + values_) {
      text->append(2 * static_cast<size_t>(depth), ' ').append(line_ + 1 < depth + values_ ? "0," : "0");
    } else if (line_ < 2 * depth + values_) {
      text->append(2 * static_cast<size_t>(2 * depth + values_ - 1 - line_), ' ').append("]");
    } else {
      // The line number is not advanced here, so further calls keep returning false.
      return false;
    }
    ++line_;
    return true;
  }

 private:
  int values_;
  int line_ = 0;
};

// The same document as a payload.
std::string deepArrayPayload(int values) {
  std::string payload(maxJSONDepth, '[');
  for (int i = 0; i < values; ++i) payload += i == 0 ? "0" : ",0";
  payload.append(maxJSONDepth, ']');
  return payload;
}

// A document whose indented form is far larger than the document prints in full, and
// goes out in pieces as it is written: 3500 values 10000 deep are 70 kB of payload and
// 270 MB of text.
TEST(PrettyJSONTest, IndentationOfAnySizePrintsInFullAPieceAtATime) {
  constexpr int values = 3500;
  for (const auto print : {PrintPrettyJSON, PrintPrettyJSONFromText}) {
    SCOPED_TRACE(print == PrintPrettyJSON ? "PrintPrettyJSON" : "PrintPrettyJSONFromText");
    DeepArrayLines expected(values);
    std::string due;  // Expected text not yet matched.
    size_t printed = 0;
    size_t largestPiece = 0;
    bool same = true;
    const TextOut compare = [&](std::string_view piece) {
      printed += piece.size();
      largestPiece = std::max(largestPiece, piece.size());
      std::string line;
      while (due.size() < piece.size() && expected.Next(&line)) due += line;
      // Once false, the flag stays false. A piece that goes on after the expected lines have run
      // out is longer than what is due, so it cannot be a prefix and counts as a difference too.
      same = same && due.starts_with(piece);
      // The part of a line that reaches beyond this piece stays for the next one, as pieces need
      // not end at line ends. What is held is therefore at most about one piece and one line, not
      // the whole text.
      due.erase(0, piece.size());
      // Stops the writer at the first difference. The print call still returns true in that case,
      // so the mismatch is reported by the check after it, with the count of bytes up to and
      // including the piece that differed.
      return same;
    };
    ASSERT_TRUE(print(deepArrayPayload(values), compare));
    std::string line;
    // Three conditions are needed: the pieces matched, no expected text is left over from a line
    // begun, and no line is still to come. The last two catch a writer that stops too early.
    EXPECT_TRUE(same && due.empty() && !expected.Next(&line)) << "the text differs after byte " << printed;
    // The brackets take about 200 MB and the 3500 value lines, each indented by 20000 spaces,
    // about 70 MB, together some 270.0 million bytes against a bound of 268.4 million. The margin
    // is narrow: fewer values or a smaller depth limit would miss it.
    EXPECT_GT(printed, size_t{256} << 20);
    // The bound of 1 MiB shows that the writer passes text on as it goes instead of building the
    // document first.
    EXPECT_LE(largestPiece, size_t{1} << 20);
  }
}

// Whatever the output says stops the writing at once, and the payload still counts as a
// document: what it printed stands.
TEST(PrettyJSONTest, TheOutputStopsTheWriting) {
  for (const auto print : {PrintPrettyJSON, PrintPrettyJSONFromText}) {
    SCOPED_TRACE(print == PrintPrettyJSON ? "PrintPrettyJSON" : "PrintPrettyJSONFromText");
    size_t pieces = 0;
    const TextOut refuse = [&pieces](std::string_view) {
      ++pieces;
      return false;
    };
    // True says that the payload is a document, not that its text went out in full. A caller that
    // needs to know the latter has to remember what its own output function returned.
    EXPECT_TRUE(print(deepArrayPayload(3500), refuse));
    // The document takes many pieces, as the test before this one limits a piece to 1 MiB, so a
    // writer that ignored the refusal would call again and raise the count.
    EXPECT_EQ(pieces, 1u);
    EXPECT_FALSE(print("\"text\"", refuse));
    // The count is unchanged from the earlier document: a payload refused for being no object or
    // array must not reach the output at all.
    EXPECT_EQ(pieces, 1u);
  }
}

}  // namespace
}  // namespace kvd::json
