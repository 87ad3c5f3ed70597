// make-corpus: writes the seed corpora under fuzz/corpus/<target>/ from the cases the
// tests use, each file named by the SHA-1 of its content. The files are kept in the
// repository; run this again after changing it, from the dev build:
//
//   cmake --build build/dev --target make-corpus && build/dev/make-corpus [SOURCE_DIR]
//
// SOURCE_DIR is the checkout (the working directory by default). The queue target's seeds
// include examples/orders.billing.push.1.log, and the zone target's a few zones from
// /usr/share/zoneinfo.
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "kvd/coding/coding.h"
#include "kvd/testing/bytes.h"
#include "kvd/testing/files.h"
#include "kvd/testing/queue_file.h"
#include "kvd/testing/zone_file.h"

namespace {

using kvd::testing::ExampleHeader;
using kvd::testing::HeaderBlock;
using kvd::testing::HeaderMessage;
using kvd::testing::Hex;
using kvd::testing::QueueHeader;
using kvd::testing::Record;
using kvd::testing::ZoneFile;
using kvd::testing::ZoneFileBlock;
using kvd::testing::ZoneFileHeader;
using kvd::testing::ZoneSpec;
using namespace std::string_literals;

// SHA-1, only to name the seed files the way libFuzzer names the inputs it keeps, so that
// the two never hold one input twice under two names. Nothing here depends on it being
// hard to forge, and a few lines spare the tool a cryptography library.
std::string sha1Hex(std::string_view data) {
  std::array<uint32_t, 5> h = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::string message(data);
  message.push_back('\x80');
  while (message.size() % 64 != 56) message.push_back('\0');
  kvd::coding::AppendBigEndian64(&message, uint64_t{data.size()} * 8);
  for (size_t chunk = 0; chunk < message.size(); chunk += 64) {
    std::array<uint32_t, 80> w{};
    for (size_t i = 0; i < 16; ++i) w[i] = kvd::coding::DecodeBigEndian32(message.data() + chunk + 4 * i);
    for (size_t i = 16; i < 80; ++i) w[i] = std::rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    auto [a, b, c, d, e] = h;
    for (size_t i = 0; i < 80; ++i) {
      uint32_t f = 0;
      uint32_t k = 0;
      if (i < 20) {
        f = (b & c) | (~b & d), k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d, k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d, k = 0xCA62C1D6;
      }
      const uint32_t t = std::rotl(a, 5) + f + e + k + w[i];
      e = d, d = c, c = std::rotl(b, 30), b = a, a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  }
  std::string hex;
  for (const uint32_t word : h) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", word);
    hex += digits;
  }
  return hex;
}

const std::string exampleMessage = HeaderMessage(ExampleHeader());

std::vector<std::string> headerSeeds() {
  return {
      exampleMessage,
      Hex("08 00"),
      Hex("0A 00"),
      Hex("08 05 08 07"),
      Hex("08 FF FF FF FF FF FF FF FF FF 01"),
      Hex("50 85 80 80 80 10"),
      Hex("08 01 0A 02 41 42 50 03 1B 1C"),
      // A group holding a nested group and one field of each wire type.
      Hex("1B 23 08 01 24 09") + std::string(8, '\0') + Hex("15") + std::string(4, '\0') + Hex("1C"),
      HeaderMessage(
          {.createdTime = std::numeric_limits<int64_t>::min(), .outdateTime = std::numeric_limits<int64_t>::max()}),
  };
}

const std::string prettyExample = R"({"b":1,"a":[true,null,"x<y"],"c":{},"d":[],"b":2})";

std::vector<std::string> queueSeeds(const std::string& sourceDir) {
  const std::string example = HeaderBlock(exampleMessage);
  return {
      kvd::testing::QueueFile({prettyExample, "ping", "", R"([1.0, 1E+2, 1e21, -0.0, 1e-400, "caf\u00e9"])"}),
      kvd::testing::ReadFileBytes(sourceDir + "/examples/orders.billing.push.1.log"),
      example,
      HeaderBlock(Hex("08 00")) + Record("a") + Record("bcdef").substr(0, 8),
      example + Record("a") + "X" + Record("b").substr(1),
      example + Record("a") + Hex("7E 00 A0 00 01 7E"),
      example + Hex("7E FF FF FF FF 7E"),
      Hex("00 00 00 0A 08 00 08"),
      Hex("7F FF FF FF 08 00"),
      HeaderBlock(QueueHeader{.maxCount = 1001, .outdateTime = int64_t{1} << 62}),
      // An empty object as the first payload of a listing; see jsonSeeds.
      example + Record("{}") + Record(R"({"k":{}})"),
  };
}

// One file for each way a run ends and for the resync's hard cases.
std::vector<std::string> scanSeeds() {
  const std::string example = HeaderBlock(exampleMessage);
  const std::string records = Record("first") + Record("") + Record(prettyExample);
  return {
      example + records,
      example + records + Record("torn").substr(0, 8),
      example + records + "~"s,
      example + records + std::string(40, '\0'),
      example + Record("a") + "X" + Record("b") + Record("c") + "YY" + Record("d") + Record("e"),
      example + Record("a") + "\0\0\0"s + Record("b"),
      example + "XXXXXX" + "k~\0\0\0\x02~abcdefg"s + Record("next") + Record("last"),
      example + Record("a") + Hex("7E FF FF FF FF 7E") + "abc" + Record("b") + Record("c"),
      example + "X" + Record(std::string(300, 'p')) + Record("~\0\0\0\0~"s) + Hex("7E 00 00 00 09 7E") + "ab",
  };
}

// The resync target's inputs: a window byte, flags (1: an unreadable block, 2: a hole),
// where the block lies and how long it is, the hole's size when there is one, then three
// bytes a piece: what comes next and a number for it (see resync_fuzzer.cc).
std::vector<std::string> resyncSeeds() {
  const auto repeat = [](const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  // A prefix whose record ends on the second byte of another, far past the window, or just
  // within its reach.
  const std::string far = Hex("10 30 39");
  const std::string near = Hex("10 00 30");
  const std::string farther = Hex("18 40 00");
  const std::string record = Hex("05 00 05");
  const std::string zeros = Hex("06 00 20");
  return {
      Hex("00 00 00 00 00") + repeat(far, 40) + repeat(record, 3),
      Hex("00 00 00 00 00") + repeat(near, 200) + repeat(record, 2),
      Hex("40 00 00 00 00") + repeat(farther + far, 30) + record + record,
      Hex("00 01 01 00 40") + repeat(far + record, 20),
      Hex("10 02 00 00 00 04") + repeat(far, 10) + zeros,
      // A record that runs past the end over the records after it.
      Hex("00 00 00 00 00 00 10 00") + repeat(record, 4),
  };
}

// The cursor target's inputs: a window byte, a byte for the largest read (low four bits)
// and the zeros allocated ahead (high four, in sixteens), the count of piece bytes less
// one, those bytes (the low six bits and one the bytes a piece writes, 0x40 sixteen times
// as many, 0x80 a cut back first), then the bytes written after the header block (see
// cursor_fuzzer.cc).
std::vector<std::string> cursorSeeds() {
  const std::string records = Record("first") + Record("") + Record(prettyExample);
  const std::string big = Record(std::string(700, 'b'));
  return {
      // A byte at a time, the last record torn.
      Hex("00 00 00 00") + records + Record("torn").substr(0, 8),
      // Pieces across the prefixes, cut back now and then, over a record larger than the
      // window and zeros that are a zero tail until a record comes after them.
      Hex("00 03 02 05 85 43") + records + big + std::string(20, '\0') + Record("after zeros"),
      Hex("3F 00 01 C1 07") + big + Record("a") + big,
      // Damage before more records, which no growth makes whole.
      Hex("01 01 00 02") + Record("a") + "X" + Record("b") + Record("c"),
      // A record cut short whose would-be payload frames records, and then is whole.
      Hex("00 00 01 0F 8F") + Record(Record("x") + Record("y")) + Record("z"),
      // Over zeros allocated ahead: prefixes cut at every byte, payloads that end in zeros,
      // and damage in a prefix that is not all written.
      Hex("00 40 00 00") + records + Record(std::string("ab\0\0", 4)) + Record("c"),
      Hex("00 F2 01 02 04") + Record(std::string(3, '\0')) + big + Record("d") + std::string("~\x01", 2),
  };
}

std::vector<std::string> jsonSeeds() {
  return {
      prettyExample,
      R"({"k":"tab\there \/ \u00e9","9":"\u001b\b\f","10":"a&b","<":1,"K":2})",
      "\xEF\xBB\xBF \r\n[1.0, 1E+2, 1e20, 1e21, 999999999999999999999, 0.000001, 1e-7, 100e-9, 0.1, "
      "-0.0, 1e-400, 9007199254740993, 12345678901234567890, 1.5e300]",
      R"({"a":1,"\u0061":2,"":3,")"
      "\xFF"
      R"(":4,"\ud83d\ude00":5,"\ud800x":6})",
      R"([{"b":{"d":1,"c":2},"a":0},{"z":1,"y":2}])",
      R"(["\u2028\u2029", ")"
      "\xE2\x80\xA8"
      R"(", ")"
      "\xC0\x80\xED\xA0\x80\xF4\x90\x80\x80"
      R"(", "\u0000"])",
      std::string(32, '[') + std::string(32, ']'),
      "[1.7976931348623157e308, 5e-324, -9.999e-7, 1e400]",
      R"({"a":1,})",
      "[01]",
      // An empty object read before any key has been: once stepped past the end of the
      // reader's (then unallocated) key list.
      "{}",
  };
}

// Each list of arguments as the options target reads it: the arguments joined by NULs.
std::vector<std::string> optionsSeeds() {
  const std::vector<std::vector<std::string>> lists = {
      {"-h"},
      {"--help=1"},
      {"-file", "/q/s.d.m.1.log"},
      {"--file=/a", "-pos=p.pos", "--limit=3", "-header=false", "--pretty=0"},
      {"-file=a=b", "-pos", "-limit"},
      {"-limit", "-0x_7FFF_FFFF_FFFF_FFFF"},
      {"-limit", "0o17", "-limit=0b1_0", "-limit=017"},
      {"-header", "false", "-file", "x"},
      {"-limit=4", "--", "-file", "x"},
      {"---x"},
      {"-=5"},
      {"-limit", "9223372036854775808"},
      {"-limit=\t\xFF"},
      {"--pretty=yes"},
      {"-header=\"on\""},
      {"-nope=\u00A0\u200B\U0001F600"},
      {"-9223372036854775808"},
      {"1_000"},
      {"0x_1F"},
  };
  std::vector<std::string> seeds;
  for (const std::vector<std::string>& args : lists) {
    std::string joined;
    for (size_t i = 0; i < args.size(); ++i) {
      if (i > 0) joined.push_back('\0');
      joined += args[i];
    }
    seeds.push_back(joined);
  }
  return seeds;
}

std::vector<std::string> zoneSeeds() {
  std::vector<std::string> seeds;
  for (const char* name : {"UTC", "Europe/Berlin", "Asia/Kolkata", "America/New_York", "Australia/Lord_Howe"}) {
    const std::string path = "/usr/share/zoneinfo/"s + name;
    if (std::filesystem::exists(path)) seeds.push_back(kvd::testing::ReadFileBytes(path));
  }
  seeds.push_back(ZoneFile(ZoneSpec{'\0', {}, {{10800, false}}, ""}));
  seeds.push_back(ZoneFile(ZoneSpec{'2', {{-(int64_t{1} << 59), 0}, {0, 1}}, {{3600, false}, {7200, false}}, ""}));
  seeds.push_back(ZoneFile(ZoneSpec{'2', {{0, 0}}, {{3600, false}}, "CET-1CEST,M3.5.0,M10.5.0/3"}));
  seeds.push_back(ZoneFile(ZoneSpec{'2', {}, {{-59, false}}, "<-00>0:00:59"}));
  // Counts that claim 2^31-1 transitions over a few bytes.
  seeds.push_back(ZoneFileHeader('\0', 0x7FFFFFFF, 1, 4) + std::string(64, '\0'));
  return seeds;
}

// Replaces the corpus of `target` with `seeds`.
bool write(const std::string& sourceDir, const std::string& target, const std::vector<std::string>& seeds) {
  const std::filesystem::path dir = sourceDir + "/fuzz/corpus/" + target;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "make-corpus: cannot make %s: %s\n", dir.c_str(), ec.message().c_str());
    return false;
  }
  for (const std::string& seed : seeds) {
    if (const kvd::Error e = kvd::testing::WriteFile(dir / sha1Hex(seed), seed); !e.Ok()) {
      std::fprintf(stderr, "make-corpus: %s\n", e.Message().c_str());
      return false;
    }
  }
  return true;
}

// A -where expression on the first line, a payload after it.
std::vector<std::string> whereSeeds() {
  return {
      ".order_id == \"ORD-7F3A2\"\n{\"order_id\":\"ORD-7F3A2\"}",
      ".items[1].sku != \"B\\u00e9\"\n{\"items\":[{},{\"sku\":\"B\\u00e9\"}]}",
      ".\"key with space\".\"b\\\"c\" <= -1.5e3\n{\"key with space\":{\"b\\\"c\":-2e3}}",
      ". > 9007199254740993\n9007199254740993",
      ".a[0][0] >= null\n[[[null]]]",
      ".note ~ \"caf\\u00e9\"\n{\"note\":\"caf\\u00e9\",\"note\":true}",
      ".a exists\n{\"a\":",
      ".a ==",
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: make-corpus [SOURCE_DIR]\n");
    return 2;
  }
  const std::string sourceDir = argc == 2 ? argv[1] : ".";
  if (!std::filesystem::is_directory(sourceDir + "/fuzz/corpus")) {
    std::fprintf(stderr, "make-corpus: %s/fuzz/corpus is no directory; give the checkout\n", sourceDir.c_str());
    return 2;
  }
  const bool ok = write(sourceDir, "header_fuzzer", headerSeeds()) &&
                  write(sourceDir, "queue_file_fuzzer", queueSeeds(sourceDir)) &&
                  write(sourceDir, "pretty_json_fuzzer", jsonSeeds()) &&
                  write(sourceDir, "options_fuzzer", optionsSeeds()) && write(sourceDir, "zone_fuzzer", zoneSeeds()) &&
                  write(sourceDir, "scan_fuzzer", scanSeeds()) && write(sourceDir, "resync_fuzzer", resyncSeeds()) &&
                  write(sourceDir, "cursor_fuzzer", cursorSeeds()) && write(sourceDir, "where_fuzzer", whereSeeds());
  return ok ? 0 : 1;
}
