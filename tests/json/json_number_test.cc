#include "kvd/json/number.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "kvd/base/str_cat.h"
#include "kvd/testing/files.h"

namespace kvd::json {
namespace {

std::string written(double value) {
  // WriteNumber receives the start of the buffer but no size, so maxNumberLength must cover the
  // longest text it can write.
  char text[maxNumberLength];
  return std::string(text, WriteNumber(value, text));
}

// Random finite non-zero doubles of every magnitude: raw bit patterns (mostly huge or
// tiny), decimal magnitudes spread evenly, the edges of plain notation, and integers
// around the point where doubles stop holding every integer.
std::vector<double> sampleDoubles() {
  std::mt19937_64 rng(20240611);
  std::vector<double> values;
  const auto keep = [&values](double v) {
    if (std::isfinite(v) && v != 0) values.push_back(v);
  };
  for (int i = 0; i < 3000; ++i) keep(std::bit_cast<double>(rng()));
  std::uniform_real_distribution<double> mantissa(1, 10);
  std::uniform_int_distribution<int> exponent(-324, 308);
  for (int i = 0; i < 3000; ++i) {
    const double v = mantissa(rng) * std::pow(10.0, exponent(rng));
    keep(i % 2 == 0 ? v : -v);
  }
  std::uniform_int_distribution<int> edge(-9, 23);
  for (int i = 0; i < 1000; ++i) keep(mantissa(rng) * std::pow(10.0, edge(rng)));
  // Full-precision doubles whose power of ten, once the digits are whole, lies beyond
  // those that doubles hold exactly: readings such as 8.209808436698588e-09.
  std::uniform_int_distribution<int> beyondExact(-12, 4);
  for (int i = 0; i < 1000; ++i) {
    const int e = beyondExact(rng);
    keep(mantissa(rng) * std::pow(10.0, e < -5 ? e : e + 33));
  }
  for (double v : {1e-6, 1e-7, 1e21, 1e20, 5e-324, 1.7976931348623157e308}) {
    keep(v);
    keep(std::nextafter(v, 0.0));
    keep(std::nextafter(v, INFINITY));
  }
  std::uniform_int_distribution<std::int64_t> integer(-(std::int64_t{1} << 60), std::int64_t{1} << 60);
  for (int i = 0; i < 1000; ++i) keep(static_cast<double>(integer(rng) >> (i % 20)));
  for (int i = 0; i < 500; ++i) keep(static_cast<double>(integer(rng) % 100000) / 1000);
  return values;
}

// Writes each value as JavaScript's String() writes it: the same shortest digits and the
// same switch between plain and exponent notation for finite non-zero numbers.
std::vector<std::string> writtenByNode(const std::vector<double>& values) {
  const kvd::testing::TempDir dir;
  const std::string input = dir.Path() + "/json_number_values.txt";
  const std::string script = dir.Path() + "/json_number_values.js";
  {
    // The inner scope closes both streams, and so flushes them, before node opens the files.
    std::ofstream out(input);
    char hex[20];
    for (const double v : values) {
      // Passing the bits keeps decimal conversion out of the exchange; 1.0 travels as
      // 3ff0000000000000.
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(v)));
      out << hex << '\n';
    }
    std::ofstream js(script);
    // setBigUint64 and getFloat64 both default to big-endian order, so the script gets the same
    // double back on any machine.
    js << "const lines = require('fs').readFileSync(process.argv[2], 'utf8').trim().split('\\n');\n"
          "const view = new DataView(new ArrayBuffer(8));\n"
          "const out = lines.map((h) => {\n"
          "  view.setBigUint64(0, BigInt('0x' + h));\n"
          "  return String(view.getFloat64(0));\n"
          "});\n"
          "process.stdout.write(out.join('\\n') + '\\n');\n";
  }
  std::vector<std::string> lines;
  const std::string command = StrCat("node '", script, "' '", input, "' 2>&1");
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return lines;
  std::string line;
  for (int c; (c = std::fgetc(pipe)) != EOF;) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  // Clearing the lines makes the caller's size check fail, so output from a failed run is not
  // compared. A last line without a line feed is still in `line`, which is why the message can
  // fall back to it.
  if (pclose(pipe) != 0) {
    ADD_FAILURE() << "node did not run; scripts/setup.sh installs it. It said: "
                  << (lines.empty() ? line : lines.front());
    lines.clear();
  }
  return lines;
}

TEST(JSONNumberTest, WritesLikeJavaScriptForFiniteNonZeroDoubles) {
  const std::vector<double> values = sampleDoubles();
  const std::vector<std::string> expected = writtenByNode(values);
  ASSERT_EQ(expected.size(), values.size()) << "node is needed for this test";
  int mismatches = 0;
  for (std::size_t i = 0; i < values.size() && mismatches < 20; ++i) {
    if (written(values[i]) != expected[i]) {
      ++mismatches;
      ADD_FAILURE() << "bits " << std::hex << std::bit_cast<std::uint64_t>(values[i]) << ": wrote "
                    << written(values[i]) << ", node " << expected[i];
    }
  }
}

// Numbers with few digits keep them instead of going through a double; what is written
// must not tell the two ways apart.
TEST(JSONNumberTest, ShortDecimalsWriteAsTheirDoubles) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> length(1, 17);
  std::uniform_int_distribution<int> digit(0, 9);
  std::uniform_int_distribution<int> pointAt(0, 20);
  std::uniform_int_distribution<int> exponent(-30, 30);
  int decimals = 0;
  int asWritten = 0;
  int scannedAsWritten = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = i % 2 == 0 ? "-" : "";
    const int n = length(rng);
    const int point = pointAt(rng);
    std::string digits;
    for (int d = 0; d < n; ++d) digits.push_back(static_cast<char>('0' + digit(rng)));
    // Leading zeros are not JSON, but one digit must stay: 0070 becomes 70, and 000, where the
    // search finds nothing, becomes 0.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    // The point goes that many digits from the right: 12345 with 2 gives 123.45, and 12 with 5
    // gives 0.00012.
    const auto shift = static_cast<std::size_t>(point);
    if (shift == 0) {
      text += digits;
    } else if (shift < digits.size()) {
      const std::size_t integerDigits = digits.size() - shift;
      text += StrCat(digits.substr(0, integerDigits), ".", digits.substr(integerDigits));
    } else {
      text += StrCat("0.", std::string(shift - digits.size(), '0'), digits);
    }
    if (i % 3 != 0) text += StrCat("e", exponent(rng));

    Number number;
    ASSERT_EQ(ReadNumber(text.data(), text.data() + text.size(), &number), text.data() + text.size()) << text;
    // The quick look must find only numbers that readNumber reads as written.
    const std::string followed = text + ",";
    const char* scanned = ScanNumberAsWritten(followed.data(), followed.data() + followed.size());
    if (scanned != nullptr) {
      ++scannedAsWritten;
      EXPECT_TRUE(number.asWritten) << "number " << text;
      // The scan must stop at the comma and not take it in: for "12," the result points at offset
      // 2.
      EXPECT_EQ(scanned, followed.data() + text.size()) << "number " << text;
    }
    if (!number.decimal) continue;
    ++decimals;
    char decimal[maxNumberLength];
    const std::string viaDigits(decimal, WriteDecimal(number.negative, number.digits, number.power, decimal));
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    EXPECT_EQ(viaDigits, written(value)) << "number " << text;
    // Numbers whose text is copied as it stands must be written that way.
    if (number.asWritten) {
      ++asWritten;
      EXPECT_EQ(text, viaDigits) << "number " << text;
    }
  }
  // These floors keep the test from passing with its checks skipped, as it would if ReadNumber
  // never set `decimal` or the scan returned null each time.
  EXPECT_GT(decimals, 10000);
  EXPECT_GT(asWritten, 1000);
  EXPECT_GT(scannedAsWritten, 1000);
}

// The text of a double's shortest digits, as producers write doubles, and the texts one
// unit away in their last digit, which read back as the same double or its neighbour but
// are not its shortest or nearest digits: those that keep their digits must keep the
// right ones.
TEST(JSONNumberTest, LongDecimalsWriteAsTheirDoubles) {
  int kept = 0;
  for (const double sample : sampleDoubles()) {
    char shortest[maxNumberLength];
    const std::string text(shortest, std::to_chars(shortest, shortest + sizeof shortest, sample).ptr);
    const std::size_t last = text.find_last_of("0123456789", text.find_first_of("eE"));
    for (const int step : {0, -1, 1}) {
      std::string changed = text;
      if (step != 0) {
        const char d = changed[last];
        if ((step < 0 && d == '0') || (step > 0 && d == '9')) continue;
        changed[last] = static_cast<char>(d + step);
      }
      Number number;
      const char* const end = changed.data() + changed.size();
      ASSERT_EQ(ReadNumber(changed.data(), end, &number), end) << changed;
      double value = 0;
      std::from_chars(changed.data(), end, value);
      char out[maxNumberLength];
      const std::string viaNumber =
          number.decimal ? std::string(out, WriteDecimal(number.negative, number.digits, number.power, out))
                         : written(number.value);
      EXPECT_EQ(viaNumber, written(value)) << "number " << changed;
      if (number.asWritten) {
        EXPECT_EQ(viaNumber, changed) << "number " << changed;
      }
      if (number.decimal && number.digits >= 1'000'000'000'000'000) ++kept;
    }
  }
  EXPECT_GT(kept, 1000);
}

// Full-precision decimals on the halfway point between two doubles, which go to the even
// one, and next to it, around 2^53 and 2^54 where the spacing of doubles doubles, and at
// the largest powers of ten the exact check takes either way.
TEST(JSONNumberTest, FullPrecisionDecimalsAtTiesAndEdgesReadAsTheirNearestDouble) {
  for (const char* text :
       {"9007199254740993", "9007199254740995", "9007199254740994", "9007199254740991", "18014398509481986",
        "18014398509481990", "18014398509481987", "-9007199254740993", "90071992547409.93", "9007199254740993e10",
        "9007199254740993e-27", "12345678901234567e27", "1234567890123456.5", "9.007199254740993e-300",
        "4.9406564584124654e-324", "2.2250738585072011e-308", "1.7976931348623157e308", "4503599627370496.5",
        "4503599627370497.5"}) {
    const std::string_view t = text;
    Number number;
    ASSERT_EQ(ReadNumber(t.data(), t.data() + t.size(), &number), t.data() + t.size()) << text;
    double value = 0;
    std::from_chars(t.data(), t.data() + t.size(), value);
    char out[maxNumberLength];
    const std::string viaNumber =
        number.decimal ? std::string(out, WriteDecimal(number.negative, number.digits, number.power, out))
                       : written(number.value);
    EXPECT_EQ(viaNumber, written(value)) << text;
    if (!number.decimal) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(number.value), std::bit_cast<std::uint64_t>(value)) << text;
    }
  }
}

// The check of a number without its value accepts exactly what reading it accepts, and
// ends it in the same place.
TEST(JSONNumberTest, CheckingAgreesWithReading) {
  const char* const texts[] = {
      "0",
      "-0",
      "1",
      "-12.5",
      "1e308",
      "1.7976931348623157e308",
      "1.7976931348623159e308",
      "17976931348623157e292",
      "0.00000000001e319",
      "1e309",
      "-1e400",
      "1e-400",
      "0e99999",
      "0.0e400",
      "123456789012345678901234567890e280",
      "1e+308",
      "9.9e307",
      "10e307",
      "1E400",
      "01",
      "1.",
      ".5",
      "-",
      "1e",
      "1e+",
      "--1",
      "1.5e3x",
  };
  for (const char* text : texts) {
    const char* const end = text + std::char_traits<char>::length(text);
    Number number;
    EXPECT_EQ(CheckNumber(text, end), ReadNumber(text, end, &number)) << text;
  }
}

TEST(JSONNumberTest, WritesZeroWithItsSign) {
  // JavaScript's String() gives "0" for negative zero, so node cannot serve as the reference for
  // the sign.
  EXPECT_EQ(written(0.0), "0");
  EXPECT_EQ(written(-0.0), "-0");
}

// Digits of every length, around each power of ten and each place where the digits split
// into groups, in each of the layouts; and the text must stay within maxNumberLength.
TEST(JSONNumberTest, WritesDecimalsOfEveryLength) {
  const struct {
    bool negative;
    std::uint64_t digits;
    int power;
    const char* text;
  } cases[] = {
      {false, 1, 0, "1"},
      {true, 9, -1, "-0.9"},
      {false, 10, 0, "10"},
      {false, 99'999'999, -8, "0.99999999"},
      {false, 100'000'000, -8, "1"},
      {false, 100'000'001, -4, "10000.0001"},
      {true, 12'345'678'901'234'567, -17, "-0.12345678901234567"},
      {true, 12'345'678'901'234'567, -23, "-1.2345678901234567e-7"},
      {true, 12'345'678'901'234'567, -22, "-0.0000012345678901234567"},
      {false, 12'345'678'901'234'567, 4, "123456789012345670000"},
      {false, 12'345'678'901'234'567, 5, "1.2345678901234567e+21"},
      {false, 9'999'999'999'999'999'999u, 0, "9999999999999999999"},
      {false, 10'000'000'000'000'000'000u, 0, "10000000000000000000"},
      {true, 18'446'744'073'709'551'615u, -10, "-1844674407.3709551615"},
      {true, 18'446'744'073'709'551'615u, -30, "-1.8446744073709551615e-11"},
      {false, 5, -324, "5e-324"},
      {false, 17'976'931'348'623'157, 292, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    char out[maxNumberLength];
    EXPECT_EQ(std::string(out, WriteDecimal(c.negative, c.digits, c.power, out)), c.text);
  }
  // Every count of digits, each around a power of ten: as many digits as written, no
  // more, no fewer, and no digit lost at the joins of the groups.
  for (int n = 1; n <= 20; ++n) {
    std::uint64_t lowest = 1;
    for (int i = 1; i < n; ++i) lowest *= 10;
    const std::uint64_t highest = n == 20 ? ~std::uint64_t{0} : lowest * 10 - 1;
    for (const std::uint64_t digits : {lowest, lowest + 1, lowest * 2 - 1, highest}) {
      const std::string all = std::to_string(digits);
      std::string expected = all.substr(0, all.find_last_not_of('0') + 1);
      if (expected.size() > 1) expected.insert(1, ".");
      expected += StrCat("e-", 31 - static_cast<int>(all.size()));
      char out[maxNumberLength];
      EXPECT_EQ(std::string(out, WriteDecimal(false, digits, -30, out)), expected) << digits;
    }
  }
}

}  // namespace
}  // namespace kvd::json
