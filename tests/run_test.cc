/*
 * Runs the dump command whole and compares its exit status, standard output and standard error
 * with exact text. A test builds queue bytes from ExampleHeaderBlock() and Record(), stores them
 * under a path, passes arguments and an environment to RunKvdDump, and checks the RunOutcome.
 * RunTest works on real files in a temporary directory, while InMemoryRunTest swaps in a file
 * system, variables and clock that the test controls. The expected offsets rest on a 23-byte
 * header block and 6 bytes of framing around each payload, so a change to either moves nearly
 * every listing. Status 0 means the listing ran, 1 a failure in doing so, 2 a bad or missing
 * option.
 */
#include "kvd/cmd/run.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/run_util.h"
#include "tests/test_util.h"

namespace kvd::cmd {
namespace {

using cli::Sink;
using cli::StringSink;

using kvd::testing::ExampleHeaderBlock;
using kvd::testing::Hex;
using kvd::testing::Record;
using kvd::testing::RunKvdDump;
using kvd::testing::RunOutcome;
using kvd::testing::TempDir;


// What a listing prints for ExampleHeaderBlock() after its "File:" line, which is left out because
// it depends on the path. The times are in UTC, so a comparison holds only where the environment's
// zone is UTC.
constexpr const char* kHeaderLines =
    "Dest: d\n"
    "Method: m\n"
    "Header.MaxCount: 1000\n"
    "Header.CreatedTime: 2023-11-14T22:13:20Z (1700000000)\n"
    "Header.OutdateTime: 2023-11-14T23:13:20Z (1700003600)\n";


class RunTest : public ::testing::Test {
 protected:
  // Writes a queue file and returns its path. The name must keep this dotted shape, or the run
  // ends with status 1 before opening the file. Queues that live side by side in one test need
  // different names, since they share one directory.
  std::string Queue(std::string_view bytes, std::string_view name = "s.d.m.1.log") { return dir_.Write(name, bytes); }
  std::string Header(const std::string& path) { return "File: " + path + "\n" + kHeaderLines; }

  TempDir dir_;
  testing::TestEnv env_ = testing::DiskEnv();
};

// Each offset is the one before plus its length: 23 + 11 = 34, then 34 + 6 = 40. The length counts
// the framing, so an empty payload still takes 6 bytes and prints as an empty line.
TEST_F(RunTest, ListsEveryRecordWithOffsetsAndTotal) {
  const std::string path =
      Queue(ExampleHeaderBlock() + Record("first") + Record("") + Record(std::string("bin\0\nary", 8)));
  const RunOutcome o = RunKvdDump({"-file", path}, env_);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  // The last piece holds a NUL byte, so its length is given: 23 bytes for the "#3" line and 9 for
  // the payload with its newline make 32. Without it the string would end at the NUL.
  EXPECT_EQ(o.out, Header(path) +
                       "#1 offset=23 length=11\nfirst\n"
                       "#2 offset=34 length=6\n\n" +
                       std::string("#3 offset=40 length=14\nbin\0\nary\n", 32) + "Total messages: 3\n");
}

TEST_F(RunTest, LimitsHeaderSwitchAndEndings) {
  std::string five = ExampleHeaderBlock();
  for (const char* p : {"a", "b", "c", "d", "e"}) five += Record(p);
  const std::string path = Queue(five);
  const std::string empty = Queue(ExampleHeaderBlock(), "e.d.m.1.log");
  // The second record is 11 bytes long and only 8 are kept, so the file ends inside it.
  const std::string cut = Queue(ExampleHeaderBlock() + Record("a") + Record("bcdef").substr(0, 8), "c.d.m.1.log");
  // Only the first byte of the second record is replaced; its length stays right.
  const std::string damaged = Queue(ExampleHeaderBlock() + Record("a") + "X" + Record("b").substr(1), "x.d.m.1.log");
  // The four bytes after 7E are a big-endian size, 00 A0 00 01 = 10485761, one above the limit.
  // The bad record starts at 23 + 7 = 30, the offset in the error.
  const std::string big = Queue(ExampleHeaderBlock() + Record("a") + Hex("7E 00 A0 00 01 7E"), "b.d.m.1.log");

  // A negative limit lists everything, and 0b1 is read as binary 1. A cut-short or damaged record
  // ends the listing quietly, while an oversized one adds a message on standard error; in all
  // three the records before it and the total are printed and the status stays 0.
  const struct {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  } cases[] = {
      {{"-file", path, "-limit", "2"},
       Header(path) + "#1 offset=23 length=7\na\n#2 offset=30 length=7\nb\nTotal messages: 2\n", ""},
      {{"-file", path, "-limit=-5", "-header=false"},
       "#1 offset=23 length=7\na\n#2 offset=30 length=7\nb\n#3 offset=37 length=7\nc\n"
       "#4 offset=44 length=7\nd\n#5 offset=51 length=7\ne\nTotal messages: 5\n",
       ""},
      {{"--file=" + path, "-header=0", "-limit", "0b1"}, "#1 offset=23 length=7\na\nTotal messages: 1\n", ""},
      {{"-file", empty}, Header(empty) + "Total messages: 0\n", ""},
      {{"-file", cut, "-header=f"}, "#1 offset=23 length=7\na\nTotal messages: 1\n", ""},
      {{"-file", damaged, "-header=f"}, "#1 offset=23 length=7\na\nTotal messages: 1\n", ""},
      {{"-file", big, "-header=f"}, "#1 offset=23 length=7\na\nTotal messages: 1\n",
       "read error at offset 30: size 10485761 exceeds the limit 10485760: invalid message size\n"},
  };
  for (const auto& c : cases) {
    const RunOutcome o = RunKvdDump(c.args, env_);
    // The second argument labels a failure, so each row needs at least two arguments.
    EXPECT_EQ(o.status, 0) << c.args[1];
    EXPECT_EQ(o.out, c.out) << c.args[1];
    EXPECT_EQ(o.err, c.err) << c.args[1];
  }
}

TEST_F(RunTest, FailuresBeforeTheListingLeaveStandardOutputEmpty) {
  const std::string bad_header = Queue(Hex("00 00 00 00"));
  const std::string dir = dir_.path() + "/dir.d.m.1.log";
  std::filesystem::create_directory(dir);
  // A bare -header takes no separate value, so "false" is the first plain argument and ends option
  // parsing: the -file after it goes unseen, as it does after a leading path. The messages also
  // show the order of checks, with the file name judged before the file is opened.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{}, 2, "-file is required\n"},
      {{"-file="}, 2, "-file is required\n"},
      {{"-header", "false", "-file", bad_header}, 2, "-file is required\n"},
      {{bad_header, "-file", bad_header}, 2, "-file is required\n"},
      {{"-file", dir_.path() + "/not-a-queue"}, 1,
       "invalid kvd file: src, dst, method should not be empty or contain '.'\n"},
      {{"-file", dir_.path() + "/m.d.m.1.log"}, 1,
       "failed to open file: open " + dir_.path() + "/m.d.m.1.log: no such file or directory\n"},
      {{"-file", bad_header}, 1, "failed to open file: invalid header size 0\n"},
      {{"-file", dir + "/"}, 1,
       "failed to open file: failed to read header size from file '" + dir + "': read " + dir + ": is a directory\n"},
  };
  // Rows are labelled by the expected error here, because the first row has no arguments to index.
  for (const auto& c : cases) {
    const RunOutcome o = RunKvdDump(c.args, env_);
    EXPECT_EQ(o.status, c.status) << c.err;
    EXPECT_EQ(o.out, "") << c.err;
    EXPECT_EQ(o.err, c.err);
  }
}

TEST_F(RunTest, OptionErrorsAndHelp) {
  const RunOutcome help = RunKvdDump({"--help"}, env_);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_TRUE(help.err.starts_with("Usage of kvd-dump:\n")) << help.err;

  const RunOutcome bad = RunKvdDump({"-limit", "abc", "-file", "/q/s.d.m.1.log"}, env_);
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  // A rejected value prints its own message and then the same usage text that --help gives, so the
  // help output from above is reused.
  EXPECT_EQ(bad.err, "invalid value \"abc\" for flag -limit: parse error\n" + help.err);
}

TEST_F(RunTest, JsonPayloadsAreReindentedUnlessPrettyIsOff) {
  // The byte order mark and the space before the brace belong to the stored payload and count in
  // its length, but the reindented output drops them. Reindenting also sorts the keys, prints 1.0
  // as 1 and escapes "<".
  const std::string json = "\xEF\xBB\xBF {\"b\":[1.0,{}],\"a\":\"x<y\"}";
  const std::string path = Queue(ExampleHeaderBlock() + Record(json) + Record("[1,]") + Record("\"text\""));
  const RunOutcome pretty = RunKvdDump({"-file", path, "-header=false"}, env_);
  // With a 28-byte json the first record is 34 long, so the second starts at 23 + 34 = 57, which
  // is 29 + json.size(), and the third 10 bytes later. "[1,]" is not valid JSON and is printed as
  // stored.
  EXPECT_EQ(pretty.out,
            "#1 offset=23 length=" + std::to_string(6 + json.size()) +
                "\n{\n  \"a\": \"x\\u003cy\",\n  \"b\": [\n    1,\n    {}\n  ]\n}\n"
                "#2 offset=" + std::to_string(29 + json.size()) + " length=10\n[1,]\n"
                "#3 offset=" + std::to_string(39 + json.size()) + " length=12\n\"text\"\n"
                "Total messages: 3\n");
  const RunOutcome stored = RunKvdDump({"-file", path, "-header=false", "-pretty=false", "-limit=1"}, env_);
  EXPECT_EQ(stored.out, "#1 offset=23 length=" + std::to_string(6 + json.size()) + "\n" + json + "\nTotal messages: 1\n");
}

TEST_F(RunTest, BufferingNeverChangesTheListing) {
  // Many small records, some JSON, and a few larger than any buffer; the last one cut short.
  std::string bytes = ExampleHeaderBlock();
  uint32_t state = 12345;
  // A fixed seed and unsigned arithmetic that wraps at 32 bits give the same sizes on every run,
  // so a failure can be repeated.
  const auto next = [&state] { return state = state * 1103515245u + 12345u; };
  for (int i = 0; i < 3000; ++i) {
    const size_t size = next() % 200;
    bytes += Record(i % 3 == 0 ? "{\"n\":" + std::to_string(i) + ",\"s\":\"" + std::string(size, 'x') + "\"}"
                               : std::string(size, static_cast<char>('a' + i % 26)));
    // Adds a large record after i = 999, 1999 and 2999, the first of them 300999 bytes.
    if (i % 1000 == 999) bytes += Record(std::string(300000 + static_cast<size_t>(i), 'L'));
  }
  bytes += Record("cut short").substr(0, 10);
  const std::string path = Queue(bytes);
  // Eight big-endian bytes of offset, 0x17 = 23, then four of event count, 0. The position is thus
  // the first record, right after the header block.
  const std::string pos = dir_.Write("a.pos", std::string(7, '\0') + "\x17" + std::string(4, '\0'));

  // The first list names its type because a nested brace list alone gives the compiler nothing to
  // deduce from.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-file", path}, {"-file", path, "-pretty=false", "-limit", "2500", "-pos", pos}}) {
    // The run with both sizes at zero is the reference for all the others.
    const RunOutcome want = RunKvdDump(args, env_, {.readBuffer = 0, .outputBlock = 0});
    ASSERT_EQ(want.status, 0);
    // Guards against a reference without records, which would let the comparisons below pass while
    // proving little.
    ASSERT_NE(want.out.find("offset="), std::string::npos);
    // Sizes 7 and 13 are smaller than most records, so framing and payloads get split across
    // buffer edges.
    for (const IOSizes sizes : {IOSizes(), IOSizes{.readBuffer = 7, .outputBlock = 13}, IOSizes{.readBuffer = 4096, .outputBlock = 0}}) {
      const RunOutcome o = RunKvdDump(args, env_, sizes);
      EXPECT_EQ(o.status, 0);
      // Compared as a bool so that a mismatch prints the sizes instead of two listings of several
      // hundred thousand bytes.
      EXPECT_TRUE(o.out == want.out) << "read buffer " << sizes.readBuffer << ", block " << sizes.outputBlock;
      EXPECT_EQ(o.err, want.err);
    }
  }
}

// A sink that accepts a number of writes and then fails like a full disk.
class FullSink final : public Sink {
 public:
  explicit FullSink(int accepted) : accepted_(accepted) {}
  Error Write(std::string_view bytes) override {
    // The count drops below zero once used up, so after the first failure every later write fails
    // too.
    if (accepted_-- > 0) {
      data_.append(bytes);
      return Error();
    }
    return Error::FromErrno(ENOSPC);
  }
  const std::string& str() const { return data_; }

 private:
  int accepted_;
  std::string data_;
};

TEST_F(RunTest, AListingThatCannotBeWrittenStopsAtOnceWithStatus1) {
  const std::string path = Queue(ExampleHeaderBlock() + Record("a") + Record("b"));
  const std::vector<std::string> args = {"-file", path};
  // Line by line, the failure may come at any line; gathered in blocks, at the last flush.
  const struct {
    size_t outputBlock;
    // The whole listing has 11 lines: six for the header, two for each record and the total.
    // Counting one write per line, 0 fails on the "File:" line, 6 on the "#1" line and 10 on the
    // total.
    int accepted;
  } cases[] = {{0, 0}, {0, 6}, {0, 7}, {0, 8}, {0, 10}, {IOSizes().outputBlock, 0}};
  for (const auto& c : cases) {
    FullSink out(c.accepted);
    StringSink err;
    // Calls run directly, since the test has to supply its own output sink. The error text must
    // appear exactly once, which shows that nothing more is reported after the failed write.
    EXPECT_EQ(run(args, out, err, env_, {.readBuffer = 0, .outputBlock = c.outputBlock}), 1) << c.accepted;
    EXPECT_EQ(err.str(), "failed to write output: no space left on device\n") << c.accepted;
  }
}

// Whole runs over a file system in memory: the working directory, PWD, the clock and TZ are
// the test's own.
class InMemoryRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Mem().AddFile("/data/q/s.d.m.1.log", ExampleHeaderBlock() + Record("one") + Record("two"));
    // Offset 0x20 = 32 with 5 processed events. Record "one" takes 9 bytes from 23, so 32 is where
    // "two" starts.
    Mem().AddFile("/data/q/a.pos", Hex("00 00 00 00 00 00 00 20  00 00 00 05"));
    Mem().AddSymlink("/link", "/data/q");
    // The directory is entered through the link, so it has two valid names, /link and /data/q, and
    // the tests can tell which one a run picked.
    Mem().SetWorkingDirectory("/link");
  }

  testing::MemFileSystem& Mem() { return env_.Mem(); }

  RunOutcome Run(const std::vector<std::string>& args) {
    RunOutcome o = RunKvdDump(args, env_);
    // Checked after each run, failed ones included, so an exit path that leaves a file open is
    // caught here.
    EXPECT_EQ(Mem().open_files(), 0);
    return o;
  }

  testing::TestEnv env_;
};

TEST_F(InMemoryRunTest, RelativeFileStartsFromPWDWhenItNamesTheWorkingDirectoryElseFromTheSystemsOne) {
  // PWD is used only if it is absolute and leads to the current directory, and it is cleaned
  // first, so "/link/./" shows as "/link". The file path is cleaned as text: "./missing/../"
  // vanishes although no such directory exists.
  const struct {
    std::optional<std::string> pwd;
    std::string file;
    std::string shown;
  } cases[] = {
      {std::nullopt, "s.d.m.1.log", "/data/q/s.d.m.1.log"},
      {std::nullopt, "./missing/../s.d.m.1.log", "/data/q/s.d.m.1.log"},
      {std::nullopt, "../q/s.d.m.1.log", "/data/q/s.d.m.1.log"},
      {"/link", "s.d.m.1.log", "/link/s.d.m.1.log"},
      {"/link/./", "s.d.m.1.log", "/link/s.d.m.1.log"},
      {"/data/q", "s.d.m.1.log", "/data/q/s.d.m.1.log"},
      {"/data", "s.d.m.1.log", "/data/q/s.d.m.1.log"},  // another directory
      {"/", "s.d.m.1.log", "/data/q/s.d.m.1.log"},
      {"/gone", "s.d.m.1.log", "/data/q/s.d.m.1.log"},
      {"../q", "s.d.m.1.log", "/data/q/s.d.m.1.log"},  // relative: never believed
      {"link", "s.d.m.1.log", "/data/q/s.d.m.1.log"},
      {"", "s.d.m.1.log", "/data/q/s.d.m.1.log"},
      {"/data", "/link/s.d.m.1.log", "/link/s.d.m.1.log"},  // an absolute -file is only cleaned
  };
  for (const auto& c : cases) {
    // The environment is shared by all rows, so PWD must be set or removed each time. Unset and
    // empty are separate cases.
    if (c.pwd) env_.SetVariable("PWD", *c.pwd);
    else env_.UnsetVariable("PWD");
    const RunOutcome o = Run({"-file", c.file, "-limit=1"});
    const std::string what = c.pwd.value_or("(unset)") + " " + c.file;
    EXPECT_EQ(o.status, 0) << what;
    EXPECT_EQ(o.out, "File: " + c.shown + "\n" + kHeaderLines + "#1 offset=23 length=9\none\nTotal messages: 1\n")
        << what;
    EXPECT_EQ(o.err, "") << what;
  }
}

TEST_F(InMemoryRunTest, RelativePositionFileIsOpenedFromTheWorkingDirectoryAndShownAsWritten) {
  env_.SetVariable("PWD", "/link");
  const struct {
    std::string pos;
    std::string out;
    std::string err;
  } cases[] = {
      {"a.pos", "Using pos file a.pos: offset=32, processed_events=5\n#1 offset=32 length=9\ntwo\n", ""},
      {"./../q/a.pos", "Using pos file ./../q/a.pos: offset=32, processed_events=5\n#1 offset=32 length=9\ntwo\n", ""},
      {"none.pos", "#1 offset=23 length=9\none\n#2 offset=32 length=9\ntwo\n",
       "warning: failed to read pos file: open none.pos: no such file or directory\n"},
  };
  for (const auto& c : cases) {
    const RunOutcome o = Run({"-file", "s.d.m.1.log", "-header=false", "-pos", c.pos, "-limit", "2"});
    EXPECT_EQ(o.status, 0) << c.pos;
    // Starting at offset 32 leaves one record, numbered from #1 again. When the position file
    // can't be read, the run only warns and lists both records from the start.
    EXPECT_EQ(o.out, c.out + "Total messages: " + (c.err.empty() ? "1" : "2") + "\n") << c.pos;
    EXPECT_EQ(o.err, c.err) << c.pos;
  }
}

TEST_F(InMemoryRunTest, ARemovedWorkingDirectoryLeavesRelativePathsNothingToStartFrom) {
  Mem().AddDirectory("/gone");
  Mem().SetWorkingDirectory("/gone");
  // Removed only after it has become the working directory, so the run has a current directory
  // that no longer has a path.
  Mem().Remove("/gone");
  // The pass without PWD comes first because the loop never unsets it. A PWD that still names the
  // removed directory must not help.
  for (const bool stale_pwd : {false, true}) {
    if (stale_pwd) env_.SetVariable("PWD", "/gone");
    const RunOutcome o = Run({"-file", "s.d.m.1.log", "-pos", "/data/q/a.pos"});
    EXPECT_EQ(o.status, 1) << stale_pwd;
    EXPECT_EQ(o.out, "") << stale_pwd;
    EXPECT_EQ(o.err, "failed to resolve path: getwd: no such file or directory\n") << stale_pwd;
  }

  // An absolute -file needs no working directory; a relative -pos then finds nothing.
  const RunOutcome o = Run({"-file", "/data/q/s.d.m.1.log", "-header=false", "-pos", "a.pos"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "warning: failed to read pos file: open a.pos: no such file or directory\n");
}

TEST_F(InMemoryRunTest, ZoneDataIsLookedForOnceAndOnlyForTheHeaderLines) {
  // No TZ, and no system zone in this file system: UTC.
  const RunOutcome listed = Run({"-file", "/data/q/s.d.m.1.log", "-limit=1"});
  EXPECT_EQ(listed.out, "File: /data/q/s.d.m.1.log\n" + std::string(kHeaderLines) +
                            "#1 offset=23 length=9\none\nTotal messages: 1\n");
  // The header shows two times, yet the zone is looked up once.
  EXPECT_EQ(Mem().Stats(), 1);

  const RunOutcome bare = Run({"-file", "/data/q/s.d.m.1.log", "-header=false", "-limit=1"});
  EXPECT_EQ(bare.out, "#1 offset=23 length=9\none\nTotal messages: 1\n");
  // The count carries over from the first run, so still 1 means that a run without header lines
  // made no lookup.
  EXPECT_EQ(Mem().Stats(), 1);
}

TEST_F(InMemoryRunTest, TheExpiryTimeIsCheckedAgainstTheEnvironmentsClock) {
  // The example header expires at 1700003600, which may lie up to an hour ahead.
  for (const auto& [now, status] : {std::pair<int64_t, int>{1700000000, 0}, {1699999999, 1}}) {
    // At 1700000000 the expiry is exactly 3600 seconds ahead and is accepted; one second earlier
    // it is 3601 ahead and the open fails. Turning the header lines off does not skip this check.
    env_.SetNowSeconds(now);
    const RunOutcome o = Run({"-file", "/data/q/s.d.m.1.log", "-header=false"});
    EXPECT_EQ(o.status, status) << now;
    EXPECT_EQ(o.err, status == 0 ? "" : "failed to open file: invalid ttl\n") << now;
  }
}

}  // namespace
}  // namespace kvd::cmd
