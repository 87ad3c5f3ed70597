/*
 * Checks the JSON line written for a record in three ways: against literal text, by having node
 * parse lines back to the payload bytes, and by watching how much a printer holds while a large
 * line goes out. RecordLineWriter appends a whole line to a string, while RecordOutput sends it
 * through a Printer; the last test requires both to give the same bytes. The read-back test fails
 * where node cannot be run.
 */
#include "kvd/tail/record_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/escaping.h"
#include "kvd/base/str_cat.h"
#include "kvd/cli/printer.h"
#include "kvd/format/record_reader.h"
#include "kvd/json/pretty.h"
#include "kvd/tail/output.h"
#include "kvd/testing/files.h"

namespace kvd::tail {
namespace {

// Starts from a string that already holds 16 bytes, so a writer that cleared or overwrote its
// target would be caught. Only what was added after them is returned.
std::string lineOf(const RecordLine& r) {
  std::string out = "an earlier line\n";
  RecordLineWriter().Append(r, &out);
  EXPECT_EQ(out.substr(0, 16), "an earlier line\n");
  return out.substr(16);
}

// Building the view from pointer and size keeps NUL bytes, and works whether or not
// absl::string_view is the same type as std::string_view.
std::string base64(std::string_view bytes) { return absl::Base64Escape(absl::string_view(bytes.data(), bytes.size())); }

TEST(RecordLineTest, WholeLines) {
  // In every row length is size plus 6, so an empty payload still has length 6. Size counts the
  // payload as stored: the compacted document keeps its original 25 although the line holds fewer
  // bytes. A path that is not valid UTF-8 shows a replacement character in "file" and its exact
  // bytes, in base64, in "file_bytes", which is null otherwise.
  const struct {
    const char* label;
    std::string file;
    int64_t record;
    int64_t offset;
    std::string payload;
    std::string want;
  } cases[] = {
      {"text", "/var/q/a.fq", 3, 1040, "hello \"you\"\n",
       R"({"file":"/var/q/a.fq","file_bytes":null,"seq":null,"record":3,"offset":1040,"length":18,"size":12,)"
       R"("kind":"text","payload":"hello \"you\"\n"})"
       "\n"},
      {"json, compact", "/q", 1, 40, " {\n  \"a\": [ 1, \"x y\" ]\n}\n",
       R"({"file":"/q","file_bytes":null,"seq":null,"record":1,"offset":40,"length":31,"size":25,)"
       R"("kind":"json","payload":{"a":[1,"x y"]}})"
       "\n"},
      {"binary", "/q", 2, 71, std::string("\0\xFF\x01", 3),
       R"({"file":"/q","file_bytes":null,"seq":null,"record":2,"offset":71,"length":9,"size":3,)"
       R"("kind":"binary","payload_base64":"AP8B"})"
       "\n"},
      {"empty", "/q", 4, 80, "",
       R"({"file":"/q","file_bytes":null,"seq":null,"record":4,"offset":80,"length":6,"size":0,"kind":"empty","payload":""})"
       "\n"},
      {"a path that is not UTF-8", "/q/\xFF\"x", 1, 40, "a",
       "{\"file\":\"/q/\xEF\xBF\xBD\\\"x\",\"file_bytes\":\"L3Ev/"
       "yJ4\",\"seq\":null,\"record\":1,\"offset\":40,\"length\":7,"
       "\"size\":1,\"kind\":\"text\",\"payload\":\"a\"}\n"},
      // The members on the file are written once for each file in turn: a path as long as
      // the one before, and the first one again, must each be their own.
      {"a path of the same length as the last", "/q/\xFE\"y", 1, 40, "a",
       "{\"file\":\"/q/\xEF\xBF\xBD\\\"y\",\"file_bytes\":\"L3Ev/"
       "iJ5\",\"seq\":null,\"record\":1,\"offset\":40,\"length\":7,"
       "\"size\":1,\"kind\":\"text\",\"payload\":\"a\"}\n"},
      // Field 3 as it stands in the name, decimal or not.
      {"a queue file", "/q/o.b.p.0010.log", 2, 40, "a",
       R"({"file":"/q/o.b.p.0010.log","file_bytes":null,"seq":"0010","record":2,"offset":40,"length":7,"size":1,)"
       R"("kind":"text","payload":"a"})"
       "\n"},
      {"a queue file whose field 3 is no number", "/q/.o.b.p.x-1.log", 1, 40, "a",
       R"({"file":"/q/.o.b.p.x-1.log","file_bytes":null,"seq":"x-1","record":1,"offset":40,"length":7,"size":1,)"
       R"("kind":"text","payload":"a"})"
       "\n"},
      {"a first path again", "/var/q/a.fq", 5, 2000, "[]",
       R"({"file":"/var/q/a.fq","file_bytes":null,"seq":null,"record":5,"offset":2000,"length":8,"size":2,)"
       R"("kind":"json","payload":[]})"
       "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(lineOf({c.file, c.record, c.offset, c.payload}), c.want) << c.label;
}

// What a strict reader makes of each line: its members' names, the kind, and the payload's
// bytes in base64 (for json the document's text as it stands in the line); or why it
// refused the line, which must be valid UTF-8 and one JSON object. One result per line.
std::vector<std::string> readBackByNode(const std::string& lines) {
  const kvd::testing::TempDir dir;
  const std::string input = dir.Write("lines.jsonl", lines);
  // Splitting at 0x0A works because a line feed inside a JSON string has to be escaped. A json
  // payload is cut out of the line's text, not serialized again, since JSON.parse would lose
  // number spellings and duplicate names: {"a":1,"a":2} would come back with one member. The cut
  // drops only the closing brace, so the payload must be the last member. Base64 is encoded again
  // and compared because Buffer.from tolerates malformed input.
  const std::string script = dir.Write("read_back.js", R"(
const bytes = require('fs').readFileSync(process.argv[2]);
const decoder = new TextDecoder('utf-8', {fatal: true});
const marker = '"kind":"json","payload":';
const out = [];
let start = 0;
const readBack = (lineBytes) => {
  const text = decoder.decode(lineBytes);
  const line = JSON.parse(text);
  if (typeof line !== 'object' || line === null || Array.isArray(line)) throw new Error('not an object');
  let payload;
  if (line.kind === 'json') {
    const raw = text.slice(text.indexOf(marker) + marker.length, -1);
    JSON.parse(raw);
    payload = Buffer.from(raw, 'utf8');
  } else if (line.kind === 'binary') {
    payload = Buffer.from(line.payload_base64, 'base64');
    if (payload.toString('base64') !== line.payload_base64) throw new Error('not base64');
  } else {
    if (typeof line.payload !== 'string') throw new Error('no payload string');
    payload = Buffer.from(line.payload, 'utf8');
  }
  return Object.keys(line).join(',') + ' ' + line.kind + ' ' + payload.toString('base64');
};
for (let end; (end = bytes.indexOf(0x0A, start)) !== -1; start = end + 1) {
  try {
    out.push(readBack(bytes.subarray(start, end)));
  } catch (e) {
    out.push('refused: ' + e.message);
  }
}
if (start !== bytes.length) throw new Error('the last line has no line feed');
process.stdout.write(out.join('\n') + '\n');
)");
  std::vector<std::string> results;
  // Standard error joins standard output, so that a message from node or the shell ends up in the
  // failure text below.
  const std::string command = StrCat("node '", script, "' '", input, "' 2>&1");
  FILE* pipe = popen(command.c_str(), "r");
  // The empty result fails the caller's check on the number of lines.
  if (pipe == nullptr) return results;
  std::string result;
  // An int keeps EOF distinct from the byte 0xFF.
  for (int c; (c = std::fgetc(pipe)) != EOF;) {
    if (c == '\n') {
      results.push_back(result);
      result.clear();
    } else {
      result.push_back(static_cast<char>(c));
    }
  }
  // A refused line does not lead here: it comes back as a result of its own and node still exits
  // with zero. This is for a script that threw or a node that did not start. The results are then
  // cleared, so that the caller stops at its size check and does not compare error text with
  // payloads.
  if (pclose(pipe) != 0) {
    std::string said;
    for (const std::string& r : results) said += r.substr(0, 200) + "\n";
    ADD_FAILURE() << "node did not read the lines back (scripts/setup.sh installs it); it said:\n" << said << result;
    results.clear();
  }
  return results;
}

// Taking a view, not a C string, lets a piece contain NUL, as the "\xFF\0" pieces do.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(RecordLineTest, EveryLineReadsBackToThePayload) {
  struct Case {
    std::string label;
    std::string payload;
    std::string kind;
    // For json, the document as the line holds it; unused otherwise, the line holding the
    // payload's very bytes.
    std::string compact;
  };
  // Exactly the greatest depth the JSON reader accepts. The table also wraps it in one more pair
  // of brackets, which must turn the kind from json to text.
  const std::string deepArrays = std::string(json::maxJSONDepth, '[') + std::string(json::maxJSONDepth, ']');
  std::string big = "[";
  std::string bigCompact = "[";
  // Each turn adds 39 bytes to big and the ending adds 5, so stopping 100 short keeps the document
  // just under 10 MiB. The two strings must grow in step: the compact one loses only whitespace
  // outside strings, while the escape, the raw separator and 1e21 stay as written.
  while (big.size() < (std::size_t{10} << 20) - 100) {
    big += " {\"k\" : \"v \\u2028 \xE2\x80\xA8\" , \"n\" : 1e21 } ,";
    bigCompact += "{\"k\":\"v \\u2028 \xE2\x80\xA8\",\"n\":1e21},";
  }
  // The last piece ended in a comma, so one more element is needed; without it the document would
  // be broken JSON and its kind text.
  big += " {}\n]";
  bigCompact += "{}]";
  // The rows pin how the kind is chosen. Invalid UTF-8 gives binary even inside a JSON document,
  // and a NUL or other control character alone does not. A valid object or array is json, but a
  // bare JSON string, a document behind a byte order mark or one with a lone surrogate escape is
  // text.
  const std::vector<Case> cases = {
      {"empty", "", "empty", ""},
      {"plain text", "hello world", "text", ""},
      {"control characters, NUL and DEL", std::string("\0\x01\x08\t\n\x0B\x0C\r\x1B\x1F\x7F", 11), "text", ""},
      {"quotation marks and backslashes", R"(say "\u0041" \ \\)", "text", ""},
      {"line and paragraph separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       "text", ""},
      {"multi-byte characters and a byte order mark", "\xEF\xBB\xBF\xC3\xA9\xF0\x9F\x98\x80", "text", ""},
      {"a JSON string", R"("quoted\n")", "text", ""},
      {"invalid UTF-8", "abc\xFF", "binary", ""},
      {"an overlong form", "\xC0\xAF", "binary", ""},
      {"a NUL and high bytes", std::string("\0\x80\xFE", 3), "binary", ""},
      {"a document", "{\"a\":1}", "json", "{\"a\":1}"},
      {"whitespace inside and outside strings", " \r\n{ \"a b\" :\t[ \" x  y \" , 2 ] }\n", "json",
       "{\"a b\":[\" x  y \",2]}"},
      {"escapes as stored", R"(["\u00e9\/\"\\\u0000\u001F\ud83d\ude00\u2028"])", "json",
       R"(["\u00e9\/\"\\\u0000\u001F\ud83d\ude00\u2028"])"},
      {"numbers as stored", "[1e21, 2.50, -0, 1E+2, 100000000000000000000000]", "json",
       "[1e21,2.50,-0,1E+2,100000000000000000000000]"},
      {"raw DEL, separators and markup in strings", "{\"\x7F\":\"\xE2\x80\xA8<&>\xE2\x80\xA9\"}", "json",
       "{\"\x7F\":\"\xE2\x80\xA8<&>\xE2\x80\xA9\"}"},
      {"duplicate names", R"({"a":1,"a":2})", "json", R"({"a":1,"a":2})"},
      {"a document after a byte order mark", "\xEF\xBB\xBF{\"a\": 1}", "text", ""},
      {"a document with invalid UTF-8 in a string", "[\"\xFF\"]", "binary", ""},
      {"a document with a lone surrogate escape", R"(["\ud800"])", "text", ""},
      {"broken JSON", "{\"a\": ", "text", ""},
      {"broken JSON that is not UTF-8", "[\"\xFF", "binary", ""},
      {"nested as deep as the reading goes", deepArrays, "json", deepArrays},
      {"nested deeper", "[" + deepArrays + "]", "text", ""},
      {"a 10 MiB document", big, "json", bigCompact},
      {"10 MiB of text", repeated("\x01\"\\\xE2\x80\xA8 text ", std::size_t{10} << 20 >> 4), "text", ""},
      {"10 MiB of bytes", repeated(std::string("\xFF\0", 2), std::size_t{5} << 20), "binary", ""},
  };
  std::string lines;
  // One writer serves all the rows, so anything it keeps from one record to the next must not leak
  // into a later line, even after a 10 MiB payload.
  RecordLineWriter writer;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    writer.Append({"/q/f", static_cast<int64_t>(i + 1), 40, cases[i].payload}, &lines);
  }
  const std::vector<std::string> read = readBackByNode(lines);
  // Must be fatal, because the loop below indexes read by case.
  ASSERT_EQ(read.size(), cases.size()) << "node is needed for this test";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string members = c.kind == "binary" ? "payload_base64" : "payload";
    const std::string bytes = c.kind == "json" ? c.compact : c.payload;
    // The names are compared in order, as node lists them in the order they stand in the line. For
    // "hello world" the result ends in "payload text aGVsbG8gd29ybGQ=", and for the empty payload
    // in "empty" and a space.
    const std::string want =
        StrCat("file,file_bytes,seq,record,offset,length,size,kind,", members, " ", c.kind, " ", base64(bytes));
    // A failing row of 10 MiB is not worth printing whole.
    EXPECT_TRUE(read[i] == want) << c.label << ": node read " << read[i].substr(0, 300);
  }
}

// What the printer holds at each write of it, and what is written.
class WatchingSink final : public cli::Sink {
 public:
  Error Write(std::string_view bytes) override {
    // Capacity is measured, not size, so memory that the printer has reserved but not filled
    // counts too.
    largestHeld = std::max(largestHeld, printer->Gathered().capacity());
    text.append(bytes);
    return Error();
  }
  // Set after construction, since the printer itself is built on this sink. It must be set before
  // the first write, which dereferences it.
  cli::Printer* printer = nullptr;
  std::size_t largestHeld = 0;
  std::string text;
};

// A record whose payload escapes to six times its size, or is written in base64, goes out
// as its line is written: the line is never held whole, and is the line written whole.
TEST(RecordLineTest, ALargePayloadsLineIsNeverHeldWhole) {
  const std::size_t size = std::size_t{1} << 20;
  const struct {
    const char* label;
    std::string payload;
  } cases[] = {
      {"control characters", std::string(size, '\x01')},
      {"text", repeated("\"quoted\" \xE2\x82\xAC\n", size / 16)},
      {"bytes", repeated(std::string("\xFF\0", 2), size / 2)},
      {"a document", "[" + repeated("\"\\u0001\",", size / 10) + "0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WatchingSink out;
    cli::StringSink err;
    constexpr std::size_t block = std::size_t{64} << 10;
    cli::Printer printer(out, err, block);
    out.printer = &printer;
    RecordOutput output(printer, Output::JSONLines, false);
    const std::string payload = c.payload;
    // The record only points at the payload's bytes, so the string must outlive the write. Its
    // length is again the payload's size plus 6.
    const RecordRef record{7,
                           40,
                           6 + static_cast<int64_t>(payload.size()),
                           {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}};
    ASSERT_TRUE(output.Write("/q/f", record));
    // Sends out what the printer still holds; without it the end of the line could be absent from
    // the comparison.
    ASSERT_TRUE(printer.Flush());
    std::string whole;
    // The same file, record number, offset and payload as above, so any difference comes from how
    // the line was written.
    RecordLineWriter().Append({"/q/f", 7, 40, payload}, &whole);
    EXPECT_TRUE(out.text == whole) << "the line differs from the one written whole";
    // Eight blocks of 64 KiB are 512 KiB, which leaves room for a buffer to grow past one block
    // but not for a whole line.
    EXPECT_LT(out.largestHeld, 8 * block);
  }
}

}  // namespace
}  // namespace kvd::tail
