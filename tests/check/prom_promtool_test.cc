// The metrics of a directory that holds every end kind and every position verdict, under
// names made to break the format, as promtool, the Prometheus tooling's own checker, reads
// them: the syntax, and its lint of names, units and types.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvd/check/report.h"
#include "kvd/check/run.h"
#include "kvd/cli/sink.h"
#include "kvd/testing/files.h"
#include "kvd/testing/mem_file_system.h"
#include "kvd/testing/queue_file.h"
#include "kvd/testing/test_env.h"
#include "tests/support/spawn_util.h"

namespace kvd::check {
namespace {

using kvd::testing::ExampleHeaderBlock;
using kvd::testing::PositionFile;
using kvd::testing::QueueFile;
using kvd::testing::Record;
using kvd::testing::RecordOffset;
using kvd::testing::TempDir;
using kvd::testing::TestEnv;

const std::vector<std::string> payloads = {"one", "two", "three"};

// Every end kind, every position verdict, a file that cannot be read at all and one whose
// name follows no grammar, with names that hold what label values must escape or cannot
// hold as they are.
void addEveryKind(TestEnv& env, const std::string& dir) {
  kvd::testing::MemFileSystem& fs = env.Mem();
  const std::string clean = QueueFile(payloads);
  std::string damaged = ExampleHeaderBlock() + Record("one") + Record("lost") + Record("two");
  damaged[static_cast<size_t>(RecordOffset({"one"}, 1))] = 'X';
  fs.AddFile(dir + "/s.d.m.1.log", clean);
  fs.AddFile(dir + "/s.d.m.1.pos", PositionFile(RecordOffset(payloads, 1), 1));
  fs.AddFile(dir + "/s.d.m.2.log", clean + Record("cut short").substr(0, 8));
  fs.AddFile(dir + "/s.d.m.2.pos", "short");
  fs.AddFile(dir + "/s.d.m.3.log", clean + std::string(64, '\0'));
  fs.AddFile(dir + "/s.d.m.3.pos", PositionFile(1 << 20, 1));
  fs.AddFile(dir + "/s.d.m.4.log", damaged);
  // Inside the first record.
  fs.AddFile(dir + "/s.d.m.4.pos", PositionFile(kvd::testing::exampleHeaderBlockSize + 1, 0));
  // A disk block that cannot be read, past the first records.
  const std::vector<std::string> sized(100, std::string(100, 'x'));
  fs.AddFile(dir + "/s.d.m.5.log", QueueFile(sized), {.unreadable = {{4096, 4096}}, .blockSize = 4096});
  fs.AddFile(dir + "/s.d.m.5.pos", PositionFile(RecordOffset(sized, 1), 7));
  fs.AddFile(dir + "/s.d.m.6.log", "");
  fs.AddFile(dir + "/q\"uote.d\\s.m\nl.\xff.log", clean);
  fs.AddFile(dir + "/q\"uote.d\\s.m\nl.\xff.pos", PositionFile(RecordOffset(payloads, 0), 0));
  fs.AddFile(dir + "/.hidden.d.m.1.log", clean);
  // The tails of s.d.m are abandoned, its writer having moved on; those of queues of one
  // file are not.
  fs.AddFile(dir + "/t.d.m.1.log", clean + Record("cut short").substr(0, 8));
  fs.AddFile(dir + "/z.d.m.1.log", clean + std::string(64, '\0'));
}

TEST(PromPromtoolTest, EveryKindPassesTheChecker) {
  TestEnv env;
  const std::string dir = "/spool/we\"ird\\dir\n\xfe";
  addEveryKind(env, dir);
  // A file whose name follows no grammar, given by name.
  env.Mem().AddFile("/spool/other.log", QueueFile(payloads));
  cli::StringSink out;
  cli::StringSink err;
  const std::vector<std::string> args = {"-prom", "-", dir, "/spool/other.log"};
  const int status = run(args, out, err, env);
  EXPECT_EQ(status, statusDamage) << err.Text();
  // Each end kind and verdict holds for one file at least.
  for (const char* holds : {"end=\"clean\"} 1", "end=\"torn_tail\"} 1", "end=\"zero_tail\"} 1", "end=\"damaged\"} 1",
                            "end=\"read_error\"} 1", "end=\"abandoned_tail\"} 1", "end=\"unreadable\"} 1",
                            "kind=\"ok\"} 1", "kind=\"unreadable\"} 1", "kind=\"past_end\"} 1",
                            "kind=\"not_on_boundary\"} 1", "kind=\"count_mismatch\"} 1"}) {
    EXPECT_NE(out.Text().find(holds), std::string::npos) << holds << "\n" << out.Text();
  }

  TempDir scratch;
  const std::string metrics = scratch.Write("kvd.prom", out.Text());
  // Never under the tests' checker: promtool is not what is tested.
  const kvd::testing::ChildOutcome checked = kvd::testing::RunBinary(
      "/bin/sh", {"-c", "promtool check metrics < \"$1\"", "sh", metrics}, {"KVD_DUMP_PREFIX="}, scratch.Path());
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out + checked.err, "");
}

}  // namespace
}  // namespace kvd::check
