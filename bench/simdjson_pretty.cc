// simdjson-pretty: a printer of JSON documents built on simdjson's DOM, the peer that the
// JSON benchmarks measure kvd-dump against. It reads JSON Lines (one document a line, as jq
// reads them) and prints each document as kvd-dump indents a payload: keys sorted by their
// bytes (the last of equal keys wins), two blanks per level, {} and [] when empty, one
// member or element a line, a newline after each document. The benchmark checks its
// output against kvd-dump's, byte for byte, before it times either. It trusts its input:
// a document simdjson rejects ends the program.
//   simdjson-pretty FILE
//
// Never a part of kvd: only the benchmark builds it.
#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Output gathers in `out` and goes out whenever a pipe's capacity is gathered, as
// kvd-dump's does; until then there is always that much room, so pieces up to that size
// are copied in with no check.
constexpr size_t outputBlock = 64 * 1024;
// kvd-dump indents documents nested this deep; simdjson's own default stops at 1024.
constexpr size_t maxDepth = 10000;
constexpr size_t readBlock = 1024 * 1024;

std::array<char, 2 * outputBlock> out;
size_t outLength = 0;

void flush() {
  for (size_t done = 0; done < outLength;) {
    const ssize_t n = ::write(1, out.data() + done, outLength - done);
    if (n <= 0) std::_Exit(1);
    done += static_cast<size_t>(n);
  }
  outLength = 0;
}

void wrote(size_t n) {
  outLength += n;
  if (outLength >= outputBlock) flush();
}

void put(const char* text, size_t n) {
  for (; n > outputBlock; text += outputBlock, n -= outputBlock) {
    std::memcpy(out.data() + outLength, text, outputBlock);
    wrote(outputBlock);
  }
  std::memcpy(out.data() + outLength, text, n);
  wrote(n);
}

void put(std::string_view s) { put(s.data(), s.size()); }

void putChar(char c) {
  out[outLength] = c;
  wrote(1);
}

// A line break, after a comma when asked, and the indentation of `depth` levels: one copy
// from here for all but the deepest documents.
const std::string lineBreak = ",\n" + std::string(2 * 256, ' ');

void newLine(size_t depth, bool comma) {
  const size_t blanks = 2 * depth;
  const size_t first = std::min(blanks, lineBreak.size() - 2);
  put(lineBreak.data() + (comma ? 0 : 1), first + (comma ? 2 : 1));
  for (size_t rest = blanks - first; rest > 0;) {
    const size_t part = std::min(rest, outputBlock);
    std::memset(out.data() + outLength, ' ', part);
    wrote(part);
    rest -= part;
  }
}

// For each byte: 0 when it stands for itself; for ASCII the letter after the backslash ('u'
// for \u00XX); for 0xE2 '?', the lead byte of U+2028 and U+2029, which are escaped too.
constexpr std::array<char, 256> stopTable = [] {
  std::array<char, 256> table{};
  for (size_t b = 0; b < 0x20; ++b) table[b] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  table['<'] = 'u';
  table['>'] = 'u';
  table['&'] = 'u';
  table[0xE2] = '?';
  return table;
}();

void putString(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  putChar('"');
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* plain = p;
  while (p != end) {
    const auto b = static_cast<unsigned char>(*p);
    const char stop = stopTable[b];
    if (stop == 0) {
      ++p;
      continue;
    }
    if (stop == '?') {
      if (end - p < 3 || p[1] != '\x80' || (p[2] != '\xA8' && p[2] != '\xA9')) {
        ++p;
        continue;
      }
      put(plain, static_cast<size_t>(p - plain));
      put(p[2] == '\xA8' ? "\\u2028" : "\\u2029");
      p += 3;
      plain = p;
      continue;
    }
    put(plain, static_cast<size_t>(p - plain));
    char* const o = out.data() + outLength;
    o[0] = '\\';
    o[1] = stop;
    if (stop == 'u') {
      o[2] = '0';
      o[3] = '0';
      o[4] = hex[b >> 4];
      o[5] = hex[b & 0xF];
    }
    wrote(stop == 'u' ? 6 : 2);
    plain = ++p;
  }
  put(plain, static_cast<size_t>(p - plain));
  putChar('"');
}

constexpr double twoTo53 = 9007199254740992.0;

// The double's shortest round-trip digits, laid out plainly from 1e-6 up to below 1e21 and
// in exponent notation (1e+21, 1e-7) beyond, integers below 2^53 as integers: kvd-dump's
// notation. Raw number text would not do: kvd-dump writes 1.5e3 as 1500 and 0.00010 as
// 0.0001, and the bench documents have both. This matches kvd-dump on every number of the
// bench documents (objects, the 10 MiB one) and on any other that simdjson reads, but for
// an integer written -0, which the DOM hands over as the integer 0 (kvd-dump writes -0).
// simdjson refuses integers beyond 64 bits outright.
void putDouble(double value) {
  char* const first = out.data() + outLength;
  char* o = first;
  if (value == 0) {
    if (std::signbit(value)) *o++ = '-';
    *o++ = '0';
  } else if (std::fabs(value) < twoTo53 && value == std::trunc(value)) {
    o = std::to_chars(o, o + 32, static_cast<int64_t>(value)).ptr;
  } else {
    char sci[32];
    const char* const sciEnd = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
    const char* p = sci;
    if (*p == '-') *o++ = *p++;
    char digits[24];
    size_t count = 0;
    for (; *p != 'e'; ++p) {
      if (*p != '.') digits[count++] = *p;
    }
    int exponent = 0;
    std::from_chars(p + (p[1] == '+' ? 2 : 1), sciEnd, exponent);
    if (exponent >= 21 || exponent < -6) {
      *o++ = digits[0];
      if (count > 1) {
        *o++ = '.';
        o = std::copy(digits + 1, digits + count, o);
      }
      *o++ = 'e';
      if (exponent > 0) *o++ = '+';
      o = std::to_chars(o, o + 8, exponent).ptr;
    } else if (exponent < 0) {
      *o++ = '0';
      *o++ = '.';
      o = std::fill_n(o, -exponent - 1, '0');
      o = std::copy(digits, digits + count, o);
    } else {
      const auto integerDigits = static_cast<size_t>(exponent) + 1;
      if (count <= integerDigits) {
        o = std::copy(digits, digits + count, o);
        o = std::fill_n(o, integerDigits - count, '0');
      } else {
        o = std::copy(digits, digits + integerDigits, o);
        *o++ = '.';
        o = std::copy(digits + integerDigits, digits + count, o);
      }
    }
  }
  wrote(static_cast<size_t>(o - first));
}

void putInteger(int64_t value) {
  if (value > -static_cast<int64_t>(twoTo53) && value < static_cast<int64_t>(twoTo53)) {
    char* const first = out.data() + outLength;
    wrote(static_cast<size_t>(std::to_chars(first, first + 24, value).ptr - first));
  } else {
    putDouble(static_cast<double>(value));
  }
}

struct Member {
  std::string_view key;
  simdjson::dom::element value;
  size_t order;
};

// One list of members per nesting depth, reused from document to document; a deque, so
// that a deeper level's list never moves a shallower one's.
std::deque<std::vector<Member>> membersByDepth;

void putValue(simdjson::dom::element value, size_t depth);

void putObject(simdjson::dom::object object, size_t depth) {
  if (membersByDepth.size() <= depth) membersByDepth.resize(depth + 1);
  std::vector<Member>& members = membersByDepth[depth];
  members.clear();
  for (const simdjson::dom::key_value_pair field : object) {
    members.push_back({field.key, field.value, members.size()});
  }
  if (members.empty()) {
    put("{}");
    return;
  }
  std::sort(members.begin(), members.end(),
            [](const Member& a, const Member& b) { return a.key != b.key ? a.key < b.key : a.order < b.order; });
  putChar('{');
  bool first = true;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    newLine(depth + 1, !first);
    first = false;
    putString(members[i].key);
    put(": ");
    putValue(members[i].value, depth + 1);
  }
  newLine(depth, false);
  putChar('}');
}

void putArray(simdjson::dom::array array, size_t depth) {
  auto element = array.begin();
  if (element == array.end()) {
    put("[]");
    return;
  }
  putChar('[');
  for (bool first = true; element != array.end(); ++element, first = false) {
    newLine(depth + 1, !first);
    putValue(*element, depth + 1);
  }
  newLine(depth, false);
  putChar(']');
}

void putValue(simdjson::dom::element value, size_t depth) {
  using Type = simdjson::dom::element_type;
  switch (value.type()) {
    case Type::ARRAY:
      putArray(value.get_array().value_unsafe(), depth);
      break;
    case Type::OBJECT:
      putObject(value.get_object().value_unsafe(), depth);
      break;
    case Type::STRING:
      putString(value.get_string().value_unsafe());
      break;
    case Type::INT64:
      putInteger(value.get_int64().value_unsafe());
      break;
    case Type::UINT64:
      putDouble(static_cast<double>(value.get_uint64().value_unsafe()));
      break;
    case Type::DOUBLE:
      putDouble(value.get_double().value_unsafe());
      break;
    case Type::BOOL:
      put(value.get_bool().value_unsafe() ? "true" : "false");
      break;
    case Type::NULL_VALUE:
      put("null");
      break;
  }
}

[[noreturn]] void fail(const char* what) {
  flush();
  std::fprintf(stderr, "simdjson-pretty: %s\n", what);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: simdjson-pretty FILE\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY);
  if (fd < 0) fail("cannot open the file");

  simdjson::dom::parser parser;
  if (parser.allocate(readBlock, maxDepth) != simdjson::SUCCESS) fail("cannot allocate the parser");

  // The lines read so far that are not printed yet, followed by the padding simdjson reads
  // past a document's end; a line longer than the buffer doubles it.
  std::vector<char> in(readBlock + simdjson::SIMDJSON_PADDING);
  size_t have = 0;
  for (bool end = false; !end;) {
    const size_t capacity = in.size() - simdjson::SIMDJSON_PADDING;
    if (have == capacity) {
      in.resize(2 * capacity + simdjson::SIMDJSON_PADDING);
      continue;
    }
    const ssize_t n = ::read(fd, in.data() + have, capacity - have);
    if (n < 0) fail("cannot read the file");
    end = n == 0;
    have += static_cast<size_t>(n);

    const char* line = in.data();
    const char* const last = in.data() + have;
    for (;;) {
      const char* newline = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(last - line)));
      if (newline == nullptr) {
        if (!end) break;
        newline = last;
      }
      if (newline != line) {
        const auto length = static_cast<size_t>(newline - line);
        simdjson::dom::element doc;
        if (parser.parse(line, length, false).get(doc) != simdjson::SUCCESS) fail("a line is no JSON document");
        putValue(doc, 0);
        putChar('\n');
      }
      if (newline == last) break;
      line = newline + 1;
    }
    have = static_cast<size_t>(last - line);
    std::memmove(in.data(), line, have);
  }
  flush();
  ::close(fd);
  return 0;
}
