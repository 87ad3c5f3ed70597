// The kvd-check program itself, on the example files: statuses, the three output forms,
// standard error free of a progress line when it is no terminal, and the help text. Under
// scripts/valgrind.sh the program runs under memcheck.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvd/testing/files.h"
#include "tests/support/spawn_util.h"

namespace kvd {
namespace {

using kvd::testing::ChildOutcome;
using kvd::testing::TempDir;

// The tests run in the source directory.
std::string example(const std::string& name) { return "examples/" + name; }

TEST(CheckBinaryTest, ExamplesInEveryForm) {
  TempDir scratch;
  const std::string clean = example("orders.billing.push.1.log");
  const std::string damaged = example("orders.billing.push.2.log");
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int status;
    // Text standard output must hold; empty for none at all.
    std::string out;
  };
  const Case cases[] = {
      {"clean, text", {clean}, 0, "  verdict    clean (status 0)\n"},
      {"damaged, text with stats", {"-stats", damaged}, 4, "  break 2    torn tail at offset 330"},
      {"damaged, JSON", {"-json", damaged}, 4, R"("end":"damaged")"},
      {"a directory, quiet", {"-q", example("")}, 4, ""},
      {"no path", {"-json"}, 2, ""},
  };
  for (const Case& c : cases) {
    const ChildOutcome got =
        kvd::testing::RunBinary(kvd::testing::KvdCheckBinary(), c.args, {"TZ=UTC"}, scratch.Path());
    EXPECT_EQ(got.status, c.status) << c.label << "\n" << got.err;
    if (c.out.empty()) {
      EXPECT_EQ(got.out, "") << c.label;
    } else {
      EXPECT_NE(got.out.find(c.out), std::string::npos) << c.label << "\n" << got.out;
    }
    // Standard error is a file here: no progress line may be drawn on it.
    EXPECT_EQ(got.err.find('\r'), std::string::npos) << c.label;
  }
}

TEST(CheckBinaryTest, Help) {
  TempDir scratch;
  const ChildOutcome got = kvd::testing::RunBinary(kvd::testing::KvdCheckBinary(), {"-h"}, {}, scratch.Path());
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.out.rfind("Usage of kvd-check:\n  kvd-check [options] PATH|QUEUE...\n", 0), 0u) << got.out;
}

}  // namespace
}  // namespace kvd
