/*
 * Checks the exact bytes a StreamWriter produces, both when it appends to a string and when it
 * hands chunks to a callback. Syntax, numbers and escaping are tested from tables of input and
 * wanted text. The chunked tests write the same values through both kinds of output and take the
 * string as the reference, so a difference means that chunking changed the text. The last test has
 * a callback that refuses its first piece.
 */
#include "kvd/json/stream_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "kvd/json/escape.h"

namespace kvd::json {
namespace {

// Returns without calling Flush, so the tables also rely on a string output being complete as soon
// as each write returns.
std::string written(const std::function<void(StreamWriter&)>& write) {
  std::string text;
  StreamWriter w(&text);
  write(w);
  return text;
}

TEST(StreamWriterTest, CommasAndNesting) {
  const struct {
    const char* label;
    std::function<void(StreamWriter&)> write;
    std::string_view want;
  } cases[] = {
      {"empty containers",
       [](StreamWriter& w) {
         // The comma before the inner array depends on the empty object having closed: opening a
         // container puts no comma before its first child, while closing one counts as an element
         // of the parent.
         w.BeginArray();
         w.BeginObject();
         w.EndObject();
         w.BeginArray();
         w.EndArray();
         w.EndArray();
       },
       "[{},[]]"},
      {"members and elements, nested",
       [](StreamWriter& w) {
         w.BeginObject();
         w.Key("a");
         w.BeginArray();
         w.Int(1);
         w.BeginObject();
         w.Key("b");
         w.Null();
         w.Key("c");
         w.BeginArray();
         w.EndArray();
         w.EndObject();
         w.String("x");
         w.EndArray();
         w.Key("d");
         w.Bool(true);
         w.Key("e");
         w.Bool(false);
         w.EndObject();
       },
       R"({"a":[1,{"b":null,"c":[]},"x"],"d":true,"e":false})"},
      {"JSON text as it stands, as element and as member",
       [](StreamWriter& w) {
         w.BeginArray();
         // The space after the colon must survive, which shows that raw text is not reformatted,
         // yet the comma after it still comes from the writer.
         w.RawValue(R"({"a": [1]})");
         w.BeginObject();
         w.Key("d");
         w.RawValue("[]");
         w.Key("e");
         w.Int(2);
         w.EndObject();
         w.RawValue("3");
         w.EndArray();
       },
       R"([{"a": [1]},{"d":[],"e":2},3])"},
      {"JSON Lines: each line starts afresh",
       [](StreamWriter& w) {
         // Without the reset in EndLine, the second object would follow the first as a sibling and
         // get a comma before it.
         for (int i = 1; i <= 2; ++i) {
           w.BeginObject();
           w.Key("n");
           w.Int(i);
           w.EndObject();
           w.EndLine();
         }
         w.String("s");
         w.EndLine();
       },
       "{\"n\":1}\n{\"n\":2}\n\"s\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.write), c.want) << c.label;
}

TEST(StreamWriterTest, Numbers) {
  const struct {
    const char* label;
    std::function<void(StreamWriter&)> write;
    std::string_view want;
  } cases[] = {
      {"integers at the ends of int64",
       [](StreamWriter& w) {
         w.Int(std::numeric_limits<int64_t>::min());
         w.Int(0);
         w.Int(std::numeric_limits<int64_t>::max());
       },
       "-9223372036854775808,0,9223372036854775807"},
      {"doubles in the listing's notation",
       [](StreamWriter& w) {
         w.Double(1536.4);
         w.Double(0.1);
         // Negative zero keeps its sign, and the exponents below carry no padding zero: 1e-7,
         // where printf would give 1e-07.
         w.Double(-0.0);
         w.Double(1e21);
         w.Double(1e-7);
       },
       "1536.4,0.1,-0,1e+21,1e-7"},
      {"no NaN or infinity in JSON",
       [](StreamWriter& w) {
         // Each becomes 0 instead of being dropped, so the array keeps its three elements.
         w.Double(std::nan(""));
         w.Double(std::numeric_limits<double>::infinity());
         w.Double(-std::numeric_limits<double>::infinity());
       },
       "0,0,0"},
  };
  for (const auto& c : cases) {
    // The array gives the several numbers of a row a place to be separated by commas; its brackets
    // are added to the wanted text to match.
    EXPECT_EQ(written([&c](StreamWriter& w) {
                w.BeginArray();
                c.write(w);
                w.EndArray();
              }),
              "[" + std::string(c.want) + "]")
        << c.label;
  }
}

// Only what JSON requires is escaped: the listing's indented text also escapes < > & and
// U+2028, U+2029, and reports must not.
TEST(StreamWriterTest, StringsAndKeysEscaped) {
  // U+FFFD in UTF-8. One stands in for each undecodable byte, not for each broken sequence: the
  // cut-off E2 82 gives two and the surrogate ED A0 80 gives three.
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    const char* label;
    // Holds its own length because one row contains a NUL byte, at which a C string would end.
    std::string text;
    std::string want;
  } cases[] = {
      {"quotation mark and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control characters", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"left as they are", "/<>&\x7f", "\"/<>&\x7f\""},
      {"line and paragraph separators left as they are", "\xE2\x80\xA8\xE2\x80\xA9", "\"\xE2\x80\xA8\xE2\x80\xA9\""},
      {"valid UTF-8", "caf\xC3\xA9 \xF0\x9F\x93\xA6", "\"caf\xC3\xA9 \xF0\x9F\x93\xA6\""},
      {"a stray byte", "a\xFFz", "\"a" + fffd + "z\""},
      {"a sequence cut short at the end", "\xE2\x82", "\"" + fffd + fffd + "\""},
      {"an encoded surrogate", "\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},
      {"plain text longer than a block", std::string(40, 'x') + "\n", "\"" + std::string(40, 'x') + "\\n\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written([&c](StreamWriter& w) { w.String(c.text); }), c.want) << c.label;
    EXPECT_EQ(written([&c](StreamWriter& w) {
                w.BeginObject();
                w.Key(c.text);
                w.Int(1);
                w.EndObject();
              }),
              "{" + c.want + ":1}")
        << c.label << " (as a key)";
  }
}

// Every byte escaped takes six: the string grows far past the room made for the text.
TEST(StreamWriterTest, LongStringOfEscapesAfterTextAlreadyThere) {
  // Starts non-empty: the writer must append after this text and must not take it for an earlier
  // value that needs a comma.
  std::string text = "line 1\n";
  StreamWriter w(&text);
  w.String(std::string(100000, '\x01'));
  std::string want = "line 1\n\"";
  for (int i = 0; i < 100000; ++i) want += "\\u0001";
  EXPECT_EQ(text, want + "\"");
}

TEST(StreamWriterTest, PiecesGoOutAsTheyAreWritten) {
  std::string whole;
  const auto writeLines = [](StreamWriter& w) {
    for (int i = 0; i < 1000; ++i) {
      w.BeginObject();
      w.Key("record");
      w.Int(i);
      w.Key("payload");
      w.String("some text\twith a tab");
      w.EndObject();
      w.EndLine();
    }
  };
  StreamWriter toString(&whole);
  writeLines(toString);
  EXPECT_TRUE(toString.Flush());

  std::vector<std::string> pieces;
  StreamWriter w(
      [&pieces](std::string_view piece) {
        // Copies the bytes, so the pieces stay usable whatever the writer does with its buffer
        // after the callback returns.
        pieces.emplace_back(piece);
        return true;
      },
      4096);
  writeLines(w);
  ASSERT_GT(pieces.size(), 1u) << "handed over before the end";
  // A piece leaves once at least 4096 bytes are waiting, so it can overshoot only by the write
  // that crossed the mark. The longest single value here is 23 bytes with its quotes, well inside
  // the allowance of 64.
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    EXPECT_GE(pieces[i].size(), 4096u) << i;
    EXPECT_LT(pieces[i].size(), 4096u + 64) << i;
  }
  const size_t before = pieces.size();
  EXPECT_TRUE(w.Flush());
  EXPECT_EQ(pieces.size(), before + 1) << "the rest at Flush";
  std::string joined;
  for (const std::string& piece : pieces) joined += piece;
  EXPECT_EQ(joined, whole);
}

// A string or a raw text longer than a chunk goes out a slice at a time, never held whole,
// and the slices make the very text written whole: no UTF-8 sequence, valid or not, is
// taken apart where a slice ends, whichever byte of it that falls on.
TEST(StreamWriterTest, LongTextsGoOutInSlicesThatMakeTheWhole) {
  // The repeated unit is 20 bytes, mixing escapes, valid sequences of two to four bytes, stray
  // bytes and cut-off sequences, so slice ends can fall on all of these.
  std::string mixed;
  while (mixed.size() < 400) mixed += "a\x01\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF\x80\xE2\x82 \xF0\x9F\\";
  const std::string ascii(300, 'x');
  const auto writeTexts = [&](StreamWriter& w) {
    w.BeginObject();
    w.Key("mixed");
    w.String(mixed);
    w.Key("ascii");
    w.String(ascii);
    w.Key("raw");
    // The three RawText calls build one value, so the quotation marks are written by hand around
    // the 300 bytes.
    w.BeginRawValue();
    w.RawText("\"");
    w.RawText(ascii);
    w.RawText("\"");
    w.EndObject();
    w.EndLine();
  };
  std::string whole;
  StreamWriter toString(&whole);
  writeTexts(toString);
  // Four neighbouring sizes, as many as the longest UTF-8 sequence has bytes, shift where the
  // slices end.
  for (std::size_t chunk = 16; chunk < 20; ++chunk) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    std::string joined;
    std::size_t largest = 0;
    StreamWriter w(
        [&](std::string_view piece) {
          joined += piece;
          largest = std::max(largest, piece.size());
          return true;
        },
        chunk);
    writeTexts(w);
    EXPECT_TRUE(w.Flush());
    EXPECT_EQ(joined, whole);
    // The raw text goes as it stands; an escaped slice is at most six times its chunk, after
    // less than a chunk written before it.
    EXPECT_LE(largest, std::max(ascii.size(), (maxEscapeLength + 1) * chunk + 16));
  }
}

TEST(StreamWriterTest, AnOutputThatStopsGetsNothingMore) {
  int calls = 0;
  StreamWriter w(
      [&calls](std::string_view) {
        ++calls;
        return false;
      },
      16);
  // These 31 bytes pass the 16-byte chunk, which brings on the one call that the callback refuses.
  w.String("more than sixteen bytes of text");
  EXPECT_EQ(calls, 1);
  // Writing on after a refusal is allowed and has no effect on the output. The long texts would
  // each fill many chunks, so a writer that forgot the refusal would raise the count.
  w.String("and more");
  w.String("and more still, past another chunk");
  w.String(std::string(1000, '\x01'));
  w.RawText(std::string(1000, 'x'));
  // Flush reports the earlier refusal without trying the callback again, so a caller can write
  // everything and check once at the end.
  EXPECT_FALSE(w.Flush());
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kvd::json
