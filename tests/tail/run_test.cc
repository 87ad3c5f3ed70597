// kvd-tail without -f: the records it shows in each output, where it starts, and how it
// ends, on the in-memory file system.
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvd/tail/record_line.h"
#include "kvd/testing/queue_file.h"
#include "kvd/testing/test_env.h"
#include "tests/support/run_command.h"
#include "tests/support/sinks.h"

namespace kvd {
namespace {

using testing::ExampleHeaderBlock;
using testing::Outcome;
using testing::PositionFile;
using testing::QueueFile;
using testing::Record;
using testing::RecordLines;
using testing::RecordOffset;
using testing::RunKvdTail;
using testing::TestEnv;

// Several expected messages spell this path out, and WhereToStart passes its last part relative to
// the working directory /q, so a change here must be made there too.
constexpr char queuePath[] = "/q/s.d.m.1.log";

// Payloads are named for their 1-based record number: numbered(3) gives r1, r2, r3. The framing
// adds 6 bytes (a marker, a 4-byte size, a marker), so r1 to r9 take 8 bytes each and r10 to r99
// take 9.
std::vector<std::string> numbered(size_t n) {
  std::vector<std::string> payloads;
  for (size_t i = 1; i <= n; ++i) payloads.push_back("r" + std::to_string(i));
  return payloads;
}

// Both ends are 1-based and inclusive: slice(payloads, 3, 4) runs from begin() + 2 to begin() + 4
// and gives r3 and r4. The iterators are not checked, so first must be at least 1 and last at most
// the size.
std::vector<std::string> slice(const std::vector<std::string>& payloads, int64_t first, int64_t last) {
  return {payloads.begin() + first - 1, payloads.begin() + last};
}

TEST(TailRunTest, EachOutputShowsEveryRecordOfTheFirstRun) {
  // The payloads are plain text, JSON that pretty printing can change, an empty one, one with a
  // NUL and the byte 0xFF, and one with a newline. The explicit length 6 keeps what follows the
  // NUL. There must be at most ten, as a run without -n shows the last ten records.
  const std::vector<std::string> payloads = {"plain", R"({"b": 1, "a": [true, null]})", "",
                                             std::string("n\0ul \xFF", 6), "two\nlines"};
  TestEnv env;
  env.Mem().AddFile(queuePath, QueueFile(payloads));

  // The listing is kvd-dump's, record lines and payloads alike, pretty or not.
  for (const bool pretty : {true, false}) {
    SCOPED_TRACE(pretty ? "pretty" : "as stored");
    const std::string flag = pretty ? "-pretty" : "-pretty=false";
    const testing::Outcome dump = testing::RunKvdDump({"-file", queuePath, "-header=false", flag}, env);
    // Asserted, not expected, because the text wanted from kvd-tail is cut out of this output.
    ASSERT_EQ(dump.status, 0) << dump.err;
    // kvd-dump ends with a total that kvd-tail does not print. Searching from the back finds that
    // line even if a payload held the same words.
    const std::string records = dump.out.substr(0, dump.out.rfind("Total messages: "));
    EXPECT_EQ(RunKvdTail({flag, queuePath}, env).out, records);
  }

  std::string lines;
  std::string raw;
  tail::RecordLineWriter writer;
  for (size_t i = 0; i < payloads.size(); ++i) {
    // Record numbers count from 1 but RecordOffset takes a 0-based index, hence i + 1 beside i.
    writer.Append({queuePath, static_cast<int64_t>(i + 1), RecordOffset(payloads, i), payloads[i]}, &lines);
    // Raw output adds one newline to each payload and escapes nothing, so "two\nlines" takes two
    // lines and the empty payload leaves a blank one.
    raw += payloads[i] + "\n";
  }
  const Outcome json = RunKvdTail({"-json", queuePath}, env);
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, lines);
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(RunKvdTail({"-raw", queuePath}, env).out, raw);
  // Only reads, and closes what it opened.
  EXPECT_EQ(env.Mem().OpenFiles(), 0);
  EXPECT_TRUE(env.Mem().WriteLog().empty());
}

TEST(TailRunTest, WhereToStart) {
  const std::vector<std::string> payloads = numbered(12);
  TestEnv env;
  env.Mem().AddFile(queuePath, QueueFile(payloads));
  // Index 4 is the fifth record, at 23 + 4 * 8 = 55, so a run from this position starts with r5.
  env.Mem().AddFile("/q/at5.pos", PositionFile(RecordOffset(payloads, 4), 4));
  // The offset is right but the count is 99. The run must still number its first record 5, so the
  // number has to come from the file and not from the stored count.
  env.Mem().AddFile("/q/miscounted.pos", PositionFile(RecordOffset(payloads, 4), 99));
  env.Mem().AddFile("/q/end.pos", PositionFile(RecordOffset(payloads, 12), 12));
  // Lets the table name both the queue file and at5.pos by relative paths.
  env.Mem().SetWorkingDirectory("/q");
  const struct {
    std::vector<std::string> args;
    int64_t first;
    int64_t last;  // first - 1 for none
  } cases[] = {
      {{}, 3, 12},
      {{"-n", "0"}, 1, 0},
      {{"-n", "3"}, 10, 12},
      {{"-n", "12"}, 1, 12},
      {{"-n", "99"}, 1, 12},
      {{"-n", "+1"}, 1, 12},
      {{"-n", "+12"}, 12, 12},
      {{"-n", "+13"}, 1, 0},
      {{"-n", "+3", "-count", "2"}, 3, 4},
      {{"-pos", "/q/at5.pos"}, 5, 12},
      {{"-pos", "at5.pos"}, 5, 12},
      {{"-pos", "/q/miscounted.pos"}, 5, 12},
      {{"-pos", "/q/end.pos"}, 1, 0},
      {{"-offset", std::to_string(RecordOffset(payloads, 11))}, 12, 12},
      {{"-offset", "23"}, 1, 12},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // The path goes after the flags, and is relative in every case.
    args.push_back("s.d.m.1.log");
    const std::string label = ::testing::PrintToString(c.args);
    const Outcome o = RunKvdTail(args, env);
    EXPECT_EQ(o.status, 0) << label;
    EXPECT_EQ(o.err, "") << label;
    // An empty range such as 1 to 0 wants no output at all. Otherwise the first line carries the
    // record's own number and offset: for -n 3 that is record 10 at 23 + 9 * 8 = 95.
    const std::string want = c.last < c.first
                                 ? ""
                                 : RecordLines(c.first, RecordOffset(payloads, static_cast<size_t>(c.first - 1)),
                                               slice(payloads, c.first, c.last));
    EXPECT_EQ(o.out, want) << label;
  }
}

// The last records of a run far longer than the places kept of it come out right, and only
// a few records before them are read a second time.
TEST(TailRunTest, TheLastRecordsOfALongRun) {
  constexpr int64_t records = 20000;
  std::vector<std::string> payloads;
  for (int64_t i = 1; i <= records; ++i) payloads.push_back(std::to_string(i));
  TestEnv env;
  const std::string file = QueueFile(payloads);
  env.Mem().AddFile(queuePath, file);
  const auto size = static_cast<int64_t>(file.size());
  for (const int64_t n : {1, 4095, 4097, 7777, 19999, 20000, 25000}) {
    // Asking for more than there is shows everything: 20000 - 25000 + 1 is -4999, which is raised
    // to 1. For 7777 the first record is 12224.
    const int64_t first = std::max<int64_t>(1, records - n + 1);
    std::string want;
    for (int64_t i = first; i <= records; ++i) want += std::to_string(i) + "\n";
    // The counter runs on across the runs sharing this environment, so each run is measured by the
    // difference.
    const int64_t before = env.Mem().BytesRead();
    const Outcome o = RunKvdTail({"-raw", "-n", std::to_string(n), queuePath}, env);
    EXPECT_EQ(o.status, 0) << n;
    // Compared inside EXPECT_TRUE so that a mismatch prints 40 bytes and not two very long
    // strings.
    EXPECT_TRUE(o.out == want) << n << ": " << o.out.substr(0, 40);
    // The 0-based index of the record 16 before the first one shown: for n = 1 that is 20000 - 1 -
    // 16 = 19983. Near the start the difference is negative and must be raised to 0 before the
    // cast to size_t, which would turn it into a huge index.
    const int64_t readAgainFrom = RecordOffset(payloads, static_cast<size_t>(std::max<int64_t>(0, first - 1 - 16)));
    // The allowance is one pass over the whole file, the header block once more, and the stretch
    // from readAgainFrom to the end.
    EXPECT_LE(env.Mem().BytesRead() - before, size + testing::exampleHeaderBlockSize + (size - readAgainFrom)) << n;
  }
}

TEST(TailRunTest, AStartOffARecordBoundaryIsRefused) {
  const std::vector<std::string> payloads = numbered(3);
  TestEnv env;
  testing::MemFileSystem& fs = env.Mem();
  fs.AddFile(queuePath, QueueFile(payloads));
  // The three records end at 23 + 3 * 8 = 47 and the X takes that byte, so a whole record begins
  // at 48. Starting at 48 is still refused, because it lies beyond the intact records.
  fs.AddFile("/q/damaged.1.log", QueueFile(payloads) + "X" + Record("after"));
  // The first record covers offsets 23 to 30, so 25 falls inside it.
  fs.AddFile("/q/inside.pos", PositionFile(25, 0));
  fs.AddFile("/q/short.pos", "12345");
  fs.AddFifo("/q/fifo.pos");
  const std::string end = std::to_string(RecordOffset(payloads, 3));
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-offset", "0", queuePath}, "-offset 0: offset 0 is not on a record boundary"},
      {{"-offset", "25", queuePath}, "-offset 25: offset 25 is not on a record boundary"},
      {{"-offset", "1000", queuePath}, "-offset 1000: offset 1000 is past the end of the intact records at " + end},
      {{"-offset", std::to_string(RecordOffset(payloads, 3) + 1), "/q/damaged.1.log"},
       "-offset " + std::to_string(RecordOffset(payloads, 3) + 1) + ": offset " +
           std::to_string(RecordOffset(payloads, 3) + 1) + " is past the end of the intact records at " + end},
      {{"-pos", "/q/inside.pos", queuePath}, "position file /q/inside.pos: offset 25 is not on a record boundary"},
      {{"-pos", "/q/none.pos", queuePath}, "position file /q/none.pos: open /q/none.pos: no such file or directory"},
      {{"-pos", "/q/short.pos", queuePath},
       "position file /q/short.pos: failed to read current offset: unexpected EOF"},
      {{"-pos", "/q/fifo.pos", queuePath}, "position file /q/fifo.pos: open /q/fifo.pos: not a regular file"},
      {{"-pos", "/q/\x1b]0;x.pos", queuePath},
       "position file \"/q/\\x1b]0;x.pos\": \"open /q/\\x1b]0;x.pos: no such file or directory\""},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    const Outcome o = RunKvdTail(c.args, env);
    // A bad starting point has its own status, 3, apart from the 4 for a queue file that cannot be
    // read.
    EXPECT_EQ(o.status, 3) << label;
    EXPECT_EQ(o.out, "") << label;
    // A message holding the escape byte 0x1b is expected in quotes with the byte spelled \x1b, so
    // a file name cannot send control sequences to a terminal.
    EXPECT_EQ(o.err, c.err + "\n") << label;
  }
}

TEST(TailRunTest, AFileThatCannotBeReadEndsTheRun) {
  TestEnv env;
  testing::MemFileSystem& fs = env.Mem();
  fs.AddFifo("/q/fifo.1.log");
  fs.AddDirectory("/q/dir.1.log");
  fs.AddFile("/q/empty.1.log", "");
  // The first four bytes are the header size, high byte first: 0x63 is 99. All 99 bytes follow, so
  // it is the size itself that is refused and not a short file. The length 4 is needed because the
  // literal starts with a NUL.
  fs.AddFile("/q/size.1.log", std::string("\0\0\0\x63", 4) + std::string(99, 'x'));
  fs.AddFile("/q/ttl.1.log", QueueFile({"a"}, {.version = 1, .maxCount = 10, .outdateTime = 1800000000}));
  // The case with -f shows that following does not wait for a missing file to appear: the run ends
  // as it does without it.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"/q/none.1.log"}, "open /q/none.1.log: no such file or directory"},
      {{"-f", "-offset", "23", "/q/none.1.log"}, "open /q/none.1.log: no such file or directory"},
      {{"/q/fifo.1.log"}, "open /q/fifo.1.log: not a regular file"},
      {{"/q/dir.1.log"}, "open /q/dir.1.log: is a directory"},
      {{"/q/empty.1.log"}, "failed to read header size from file '/q/empty.1.log': EOF"},
      {{"/q/size.1.log"}, "invalid header size 99"},
      {{"/q/ttl.1.log"}, "invalid ttl"},
      {{"/q/\x1b[2J.1.log"}, "\"open /q/\\x1b[2J.1.log: no such file or directory\""},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    const Outcome o = RunKvdTail(c.args, env);
    EXPECT_EQ(o.status, 4) << label;
    EXPECT_EQ(o.out, "") << label;
    EXPECT_EQ(o.err, c.err + "\n") << label;
  }
  // Checked once after all the cases, which share one file system, so a file left open by any of
  // them shows here.
  EXPECT_EQ(fs.OpenFiles(), 0);
}

// Tails that a writer leaves end the run quietly; damage and failed reads are said, after
// the records before them.
TEST(TailRunTest, WhereTheFirstRunEnds) {
  const std::vector<std::string> before = {"one", "two"};
  // Each record takes 3 + 6 = 9 bytes, so the third would start at 23 + 18 = 41. Whatever a case
  // appends begins there, which is why the messages name this offset and record #3.
  const int64_t at = RecordOffset(before, 2);
  const std::string atText = std::to_string(at);
  // A start marker, a size of 100 and a single payload byte, then a whole 8-byte record. The outer
  // record needs 106 bytes and only 14 are there, so it is torn, although a search inside it would
  // find a valid frame.
  std::string inside = Record(std::string(100, 'p')).substr(0, 6) + Record("in");
  const struct {
    std::string label;
    std::string after;
    testing::MemFileOptions options;
    int status;
    std::string err;
  } cases[] = {
      {"the end", "", {}, 0, ""},
      {"a torn tail", Record("abcdef").substr(0, 9), {}, 0, ""},
      {"a zero tail", std::string(40, '\0'), {}, 0, ""},
      {"a bad marker",
       "X" + Record("after"),
       {},
       4,
       "/q/s.d.m.1.log: damaged at offset " + atText +
           ", record #3: expected start marker 0x7e, found 0x58 (see kvd-check /q/s.d.m.1.log)"},
      {"zeros before more records",
       std::string(8, '\0') + Record("after"),
       {},
       4,
       "/q/s.d.m.1.log: damaged at offset " + atText +
           ", record #3: expected start marker 0x7e, found 0x00 (see kvd-check /q/s.d.m.1.log)"},
      // Read once, a file is judged as kvd-check judges it, though a writer may be filling
      // space allocated ahead.
      {"a record begun over zeros",
       std::string("~\0\0", 3) + std::string(40, '\0'),
       {},
       4,
       "/q/s.d.m.1.log: damaged at offset " + atText +
           ", record #3: expected end marker 0x7e, found 0x00 (see kvd-check /q/s.d.m.1.log)"},
      {"a size above the limit",
       "~\xFF\xFF\xFF\xFF~more",
       {},
       4,
       "/q/s.d.m.1.log: damaged at offset " + atText +
           ", record #3: expected payload size at most 10485760, found payload size 4294967295 (see kvd-check "
           "/q/s.d.m.1.log)"},
      // A writer still appending a batch leaves this: its pieces frame records, but the
      // record is torn, which is no damage; without -f the run ends there.
      {"a torn record whose bytes frame records", inside, {}, 0, ""},
      {"a failed read",
       Record("three"),
       {.failReadAt = at, .readErrno = EIO},
       4,
       "/q/s.d.m.1.log: read error at offset " + atText + ", record #3: read /q/s.d.m.1.log: input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestEnv env;
    env.Mem().AddFile(queuePath, QueueFile(before) + c.after, c.options);
    const Outcome o = RunKvdTail({"-pretty=false", queuePath}, env);
    EXPECT_EQ(o.status, c.status);
    // Both records are wanted in every case, including those that end with status 4.
    EXPECT_EQ(o.out, RecordLines(1, testing::exampleHeaderBlockSize, before));
    // An empty err means that nothing is printed, not even a newline.
    EXPECT_EQ(o.err, c.err.empty() ? "" : c.err + "\n");
  }
}

TEST(TailRunTest, OutputThatCannotBeWritten) {
  TestEnv env;
  env.Mem().AddFile(queuePath, QueueFile(numbered(50)));
  // A reader that has gone wanted no more: success, and not a word.
  testing::FailingSink closed(40, EPIPE);
  cli::StringSink err;
  tail::IO io;
  io.outputBlock = 0;
  // Starts at record 1. By default the run would begin at record 41 and the text compared below
  // would differ.
  const std::vector<std::string> all = {"-n", "+1", queuePath};
  EXPECT_EQ(tail::run(all, closed, err, env, io), 0);
  // The sink takes 40 bytes before it fails, so the output may be cut in the middle of a record
  // line.
  EXPECT_EQ(closed.Text(), RecordLines(1, 23, numbered(50)).substr(0, 40));
  EXPECT_EQ(err.Text(), "");

  testing::FailingSink full(0, ENOSPC);
  const std::vector<std::string> last = {queuePath};
  EXPECT_EQ(tail::run(last, full, err, env), 4);
  // The same err sink serves both runs. The exact match holds because the first run left it empty.
  EXPECT_EQ(err.Text(), "failed to write output: no space left on device\n");
}

// A stop signal ends the run after the record being written, with a shell's status for it.
TEST(TailRunTest, AStopSignalEndsItBetweenRecords) {
  for (const int signal : {SIGINT, SIGTERM}) {
    TestEnv env;
    env.Mem().AddFile(queuePath, QueueFile(numbered(5)));
    // The stop is requested before the run starts, yet one record is still written: the request
    // takes effect after a record, not ahead of the first.
    env.RequestStop(signal);
    const Outcome o = RunKvdTail({"-n", "+1", queuePath}, env);
    // For example 130 for SIGINT (2) and 143 for SIGTERM (15).
    EXPECT_EQ(o.status, 128 + signal);
    EXPECT_EQ(o.out, RecordLines(1, 23, {"r1"}));
    EXPECT_EQ(o.err, "");
  }
}

}  // namespace
}  // namespace kvd
