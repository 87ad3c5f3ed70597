// The option parser: the input is an argument list, arguments separated by NUL bytes.
// Every outcome writes exactly what it should to the diagnostics: nothing on success, the
// usage text alone on help, a message line and then the usage text on an error.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "kvd/cli/flags.h"
#include "kvd/cli/sink.h"
#include "kvd/dump/options.h"

namespace {

using kvd::fuzzing::Fail;

const std::string& usageText() {
  static const std::string usage = [] {
    const std::vector<std::string> help = {"-h"};
    kvd::cli::StringSink err;
    (void)kvd::dump::ParseOptions(help, err);
    return err.Text();
  }();
  return usage;
}

bool isPlainDecimal(std::string_view text) {
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  if (text.empty() || text[0] == '0') return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The integer syntax against the standard library, where the two must agree.
void checkInteger(std::string_view text) {
  const kvd::Result<int64_t> parsed = kvd::cli::ParseFlagInt(text);
  if (!parsed.Ok() && !parsed.Err().Is(kvd::cli::errSyntax) && !parsed.Err().Is(kvd::cli::errRange)) {
    Fail("an integer error other than the syntax and range errors");
  }
  if (!isPlainDecimal(text)) return;
  const std::string_view digits = text[0] == '+' ? text.substr(1) : text;
  int64_t want = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), want);
  if (ec == std::errc::result_out_of_range) {
    if (parsed.Ok() || !parsed.Err().Is(kvd::cli::errRange)) Fail("an out-of-range decimal is not reported as such");
  } else if (ec != std::errc() || end != digits.data() + digits.size() || !parsed.Ok() || parsed.Value() != want) {
    Fail("a decimal reads as another value");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkInteger(input);

  std::vector<std::string> args;
  for (size_t start = 0; start <= input.size();) {
    const size_t end = std::min(input.find('\0', start), input.size());
    args.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }

  kvd::cli::StringSink err;
  const kvd::dump::ParsedOptions parsed = kvd::dump::ParseOptions(args, err);
  const std::string& usage = usageText();
  switch (parsed.outcome) {
    case kvd::cli::ParseOutcome::Ok:
      if (!err.Text().empty()) Fail("diagnostics after a successful parse");
      break;
    case kvd::cli::ParseOutcome::Help:
      if (err.Text() != usage) Fail("help wrote something other than the usage text");
      break;
    case kvd::cli::ParseOutcome::Version:
      // Its command line is fixed: -version is an unknown flag there like any other.
      Fail("kvd-dump's options gave a version");
      break;
    case kvd::cli::ParseOutcome::Error: {
      // Names and arguments appear in messages as given, line feeds included, so the
      // message is whatever stands before the usage text.
      const std::string& text = err.Text();
      if (text.size() <= usage.size() + 1 || !text.ends_with("\n" + usage)) {
        Fail("an error is not a message line followed by the usage text");
      }
      break;
    }
  }
  return 0;
}
