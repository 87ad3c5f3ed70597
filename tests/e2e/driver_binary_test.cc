// The kvd program as a user runs it: it finds a subcommand beside itself or on PATH and
// becomes it, so the subcommand's output and status are what the user sees.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "kvd/testing/files.h"
#include "tests/support/spawn_util.h"

namespace kvd {
namespace {

using kvd::testing::ChildOutcome;
using kvd::testing::RunBinary;
using kvd::testing::TempDir;

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

TEST(DriverBinaryTest, RunsTheSubcommandFromPathOrSaysWhatWasMeant) {
  const std::string kvd = variable("KVD_DRIVER");
  const std::string check = variable("KVD_CHECK");
  ASSERT_FALSE(kvd.empty() || check.empty()) << "KVD_DRIVER and KVD_CHECK must name the programs";
  TempDir scratch;
  const std::string checkDir = check.substr(0, check.rfind('/'));

  const ChildOutcome version =
      RunBinary(kvd, {"check", "--version"}, {"PATH=" + checkDir + ":/usr/bin:/bin"}, scratch.Path());
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_TRUE(version.out.starts_with("kvd-check (kvd) ")) << version.out;

  // The subcommand's own status: kvd-check's for a usage error, its own line.
  const ChildOutcome typo = RunBinary(kvd, {"check", "--quiet"}, {"PATH=" + checkDir}, scratch.Path());
  EXPECT_EQ(typo.status, 2);
  EXPECT_TRUE(typo.err.starts_with("unknown option --quiet")) << typo.err;

  const ChildOutcome unknown = RunBinary(kvd, {"tali"}, {}, scratch.Path());
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "kvd: unknown command 'tali'; did you mean tail?\n");

  // Neither beside kvd (the build keeps each program in its folder) nor on PATH.
  const ChildOutcome missing = RunBinary(kvd, {"check", "-q"}, {"PATH=/nonexistent"}, scratch.Path());
  EXPECT_EQ(missing.status, 127);
  EXPECT_TRUE(missing.err.starts_with("kvd: kvd-check is neither in ")) << missing.err;
}

}  // namespace
}  // namespace kvd
