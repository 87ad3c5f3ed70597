// A whole queue file through the real command: the input is written as the queue file
// and listed with the default options (header lines and pretty-printing on), the way a
// user would list it. Whatever the bytes, the run ends with a status of 0 or 1, its
// output has the shape of a listing or of one failure line, other buffer sizes give the
// same run, and the file is unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "kvd/cli/sink.h"
#include "kvd/dump/run.h"
#include "kvd/testing/test_env.h"

namespace {

using kvd::fuzzing::Fail;

size_t countLines(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// The queue file on the real file system, a clock that stands still so that an input
// decides alone whether its header has expired, and header times in a zone with daylight
// saving time, which exercises more of the time display than UTC does (without zone data
// it falls back to UTC).
kvd::testing::TestEnv& fuzzEnv() {
  static kvd::testing::TestEnv env = [] {
    kvd::testing::TestEnv e(kvd::OSFileSystem());
    e.SetVariable("TZ", ":Europe/Berlin");
    return e;
  }();
  return env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = kvd::fuzzing::ScratchDir() + "/s.d.m.1.log";
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  kvd::fuzzing::WriteFile(path, bytes);

  const std::vector<std::string> args = {"-file", path};
  kvd::cli::StringSink out;
  kvd::cli::StringSink err;
  const int status = kvd::dump::run(args, out, err, fuzzEnv());

  if (status == 1) {
    if (!out.Text().empty()) Fail("output before a failure to open");
    if (!err.Text().starts_with("failed to open file: ") || countLines(err.Text()) != 1) {
      Fail("a failure to open is not one line");
    }
  } else if (status == 0) {
    if (!out.Text().starts_with("File: " + path + "\n")) Fail("the listing does not start with the file line");
    const size_t last = out.Text().rfind('\n', out.Text().size() - 2);
    if (!out.Text().ends_with("\n") || !std::string_view(out.Text()).substr(last + 1).starts_with("Total messages: ")) {
      Fail("the listing does not end with the total");
    }
    if (!err.Text().empty() && (!err.Text().starts_with("read error at offset ") || countLines(err.Text()) != 1)) {
      Fail("unexpected diagnostics after a listing");
    }
  } else {
    Fail("a status other than 0 or 1");
  }

  // The buffer sizes change how the file is read and the listing written, never what is
  // listed: small ones, which cut records and lines anywhere, must give the same run.
  const kvd::dump::IOSizes small{1 + size % 13, size % 7};
  kvd::cli::StringSink smallOut;
  kvd::cli::StringSink smallErr;
  if (kvd::dump::run(args, smallOut, smallErr, fuzzEnv(), small) != status || smallOut.Text() != out.Text() ||
      smallErr.Text() != err.Text()) {
    Fail("small buffers change the run");
  }

  if (kvd::fuzzing::ReadFile(path) != bytes) Fail("the queue file changed");
  return 0;
}
