// kvd-tail over a queue's files, on the in-memory file system: where each start puts the
// output among the files, and what a file the queue has moved past ends with.
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvd/testing/queue_file.h"
#include "kvd/testing/test_env.h"
#include "tests/support/run_command.h"
#include "tests/support/sinks.h"

namespace kvd {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Outcome;
using testing::PositionFile;
using testing::QueueFile;
using testing::Record;
using testing::RunKvdTail;
using testing::TestEnv;

constexpr char queue[] = "/q/o.b.p";

std::string fileOf(const std::string& seq) { return "/q/o.b.p." + seq + ".log"; }

// The payloads, as -raw shows them.
std::string raw(const std::vector<std::string>& payloads) {
  std::string text;
  for (const std::string& payload : payloads) text += payload + "\n";
  return text;
}

// The offset after the first `n` records of two-byte payloads.
int64_t after(int64_t n) { return testing::exampleHeaderBlockSize + n * (testing::recordOverhead + 2); }

std::string abandonedTorn(const std::string& seq, int64_t record, int64_t offset, int64_t bytes) {
  return "warning: " + fileOf(seq) + ": abandoned tail: the torn record #" + std::to_string(record) + " at offset " +
         std::to_string(offset) + ", " + std::to_string(bytes) +
         " bytes of it there, was left when the writer moved on to a later file and will never be whole\n";
}

struct QueueFileSpec {
  std::string seq;
  std::string bytes;
  // The bytes of its position file, if it has one.
  std::string position = {};
};

struct TailRun {
  std::vector<std::string> args;
  std::string out;
  std::string err = {};
  int status = 0;
};

// Every start over every queue, the operand the queue; the files are a1, a2 in file 1 and
// so on, unless the row says otherwise.
TEST(TailQueueTest, EachStartAcrossTheFiles) {
  const std::string torn = Record("torn").substr(0, 5);
  const struct {
    std::string label;
    std::vector<QueueFileSpec> files;
    std::vector<TailRun> runs;
  } cases[] = {
      {"no position: the consumer has not started",
       {{"1", QueueFile({"a1", "a2"})}, {"2", QueueFile({"b1"})}, {"3", QueueFile({"c1", "c2"})}},
       {{{"-n", "2"}, raw({"c1", "c2"})},
        {{"-n", "4"}, raw({"a2", "b1", "c1", "c2"})},
        {{}, raw({"a1", "a2", "b1", "c1", "c2"})},
        {{"-n", "0"}, ""},
        {{"-n", "+2"}, raw({"a2", "b1", "c1", "c2"})},
        {{"-n", "+4"}, raw({"c1", "c2"})},
        {{"-n", "+6"}, ""},
        {{"-n", "+2", "-count", "2"}, raw({"a2", "b1"})},
        {{"-pos"}, raw({"a1", "a2", "b1", "c1", "c2"})}}},
      {"a position on the first file",
       {{"1", QueueFile({"a1", "a2"}), PositionFile(after(1), 1)}, {"2", QueueFile({"b1"})}, {"3", QueueFile({"c1"})}},
       {{{"-pos"}, raw({"a2", "b1", "c1"})}}},
      // The later position file is the consumer's, whatever the earlier one says.
      {"a consumer stalled at a boundary",
       {{"1", QueueFile({"a1", "a2"}), PositionFile(after(1), 1)},
        {"2", QueueFile({"b1"}), PositionFile(after(1), 1)},
        {"3", QueueFile({"c1", "c2"})}},
       {{{"-pos"}, raw({"c1", "c2"})}, {{"-n", "1"}, raw({"c2"})}}},
      {"a position in a middle file",
       {{"1", QueueFile({"a1"})}, {"2", QueueFile({"b1", "b2"}), PositionFile(after(1), 1)}, {"3", QueueFile({"c1"})}},
       {{{"-pos"}, raw({"b2", "c1"})}}},
      {"a position on the last file",
       {{"1", QueueFile({"a1"})}, {"2", QueueFile({"b1", "b2"}), PositionFile(after(1), 1)}},
       {{{"-pos"}, raw({"b2"})}}},
      {"a position that disagrees",
       {{"1", QueueFile({"a1"})}, {"2", QueueFile({"b1", "b2"}), PositionFile(after(1) + 1, 1)}},
       {{{"-pos"}, "", "position file /q/o.b.p.2.pos: offset 32 is not on a record boundary\n", 3}}},
      {"gaps in field 3, and 9 before 10",
       {{"10", QueueFile({"c1"})}, {"2", QueueFile({"a1"})}, {"100", QueueFile({"d1"})}, {"9", QueueFile({"b1"})}},
       {{{"-n", "+1"}, raw({"a1", "b1", "c1", "d1"})}, {{"-n", "3"}, raw({"b1", "c1", "d1"})}}},
      // Decimal numbers come first, the other values after them.
      {"a field 3 that is no number",
       {{"x", QueueFile({"c1"})}, {"1", QueueFile({"a1"})}, {"2", QueueFile({"b1"})}},
       {{{"-n", "+1"}, raw({"a1", "b1", "c1"})}, {{"-n", "1"}, raw({"c1"})}}},
      {"a damaged middle file",
       {{"1", QueueFile({"a1"})}, {"2", QueueFile({"b1"}) + "X" + Record("b3")}, {"3", QueueFile({"c1"})}},
       {{{"-n", "+1"},
         raw({"a1", "b1"}),
         "/q/o.b.p.2.log: damaged at offset 31, record #2: expected start marker 0x7e, found 0x58 (see kvd-check "
         "/q/o.b.p.2.log)\n",
         4},
        {{"-n", "1"}, raw({"c1"})}}},
      {"an abandoned torn tail",
       {{"1", QueueFile({"a1"}) + torn}, {"2", QueueFile({"b1"})}},
       {{{"-n", "+1"}, raw({"a1", "b1"}), abandonedTorn("1", 2, after(1), 5)}, {{"-n", "1"}, raw({"b1"})}}},
      {"an abandoned zero tail",
       {{"1", QueueFile({"a1"}) + std::string(40, '\0')}, {"2", QueueFile({"b1"})}},
       {{{"-pos"},
         raw({"a1", "b1"}),
         "warning: /q/o.b.p.1.log: abandoned tail: 40 bytes of zeros at offset 31 were left when the writer moved on "
         "to a later file and will never be a record\n"}}},
      // The newest file's writer may still be appending.
      {"a torn tail in the newest file",
       {{"1", QueueFile({"a1"})}, {"2", QueueFile({"b1"}) + torn}},
       {{{"-n", "+1"}, raw({"a1", "b1"})}}},
  };
  for (const auto& c : cases) {
    TestEnv env;
    for (const QueueFileSpec& f : c.files) {
      env.Mem().AddFile(fileOf(f.seq), f.bytes);
      if (!f.position.empty()) env.Mem().AddFile("/q/o.b.p." + f.seq + ".pos", f.position);
    }
    // Files of other queues and other files are no part of it.
    env.Mem().AddFile("/q/o.b.x.1.log", QueueFile({"other"}));
    env.Mem().AddFile("/q/o.b.p.5.log.tmp", QueueFile({"other"}));
    env.Mem().AddDirectory("/q/o.b.p.7.log");
    for (const TailRun& r : c.runs) {
      std::vector<std::string> args = r.args;
      args.insert(args.begin(), "-raw");
      args.push_back(queue);
      const std::string label = c.label + " " + ::testing::PrintToString(r.args);
      const Outcome o = RunKvdTail(args, env);
      EXPECT_EQ(o.status, r.status) << label;
      EXPECT_EQ(o.out, r.out) << label;
      EXPECT_EQ(o.err, r.err) << label;
    }
    EXPECT_EQ(env.Mem().OpenFiles(), 0) << c.label;
  }
}

// A consumer that has done with a file removes it: one gone between the listing and its
// reading is passed over.
TEST(TailQueueTest, AFileRemovedDuringTheWalkIsPassedOver) {
  TestEnv env;
  env.Mem().AddFile(fileOf("1"), QueueFile({"a1"}));
  env.Mem().AddFile(fileOf("2"), QueueFile({"b1"}));
  env.Mem().AddFile(fileOf("3"), QueueFile({"c1"}));
  // Removes file 2 when file 1's record is written.
  class RemovingSink final : public cli::Sink {
   public:
    explicit RemovingSink(testing::MemFileSystem& fs) : files(fs) {}
    Error Write(std::string_view bytes) override {
      if (bytes == "a1\n") {
        EXPECT_TRUE(files.Remove(fileOf("2")).Ok());
      }
      text += bytes;
      return Error();
    }
    testing::MemFileSystem& files;
    std::string text;
  } out(env.Mem());
  cli::StringSink err;
  tail::IO io;
  io.outputBlock = 0;
  const std::vector<std::string> args = {"-raw", "-n", "+1", queue};
  EXPECT_EQ(tail::run(args, out, err, env, io), 0);
  EXPECT_EQ(out.text, raw({"a1", "c1"}));
  EXPECT_EQ(err.Text(), "");
}

// Several FILEs, as a shell's pattern gives them, are read as the queue's files in its
// order; files of different queues are refused.
TEST(TailQueueTest, SeveralFilesOfOneQueue) {
  TestEnv env;
  for (const char* seq : {"1", "9", "10"}) env.Mem().AddFile(fileOf(seq), QueueFile({std::string("r") + seq}));
  env.Mem().AddFile("/q/o.b.p.9.pos", PositionFile(after(0), 0));
  env.Mem().AddFile("/q/o.b.x.1.log", QueueFile({"x"}));
  env.Mem().AddFile("/q/o.b.p.1.txt", QueueFile({"x"}));
  env.Mem().SetWorkingDirectory("/q");
  const struct {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  } cases[] = {
      {{"-n", "+1", "o.b.p.10.log", "o.b.p.9.log", "/q/o.b.p.1.log"}, raw({"r1", "r9", "r10"}), "", 0},
      {{"-n", "2", "o.b.p.10.log", "o.b.p.1.log", "o.b.p.10.log"}, raw({"r1", "r10"}), "", 0},
      {{"-pos", "o.b.p.1.log", "o.b.p.9.log", "o.b.p.10.log"}, raw({"r9", "r10"}), "", 0},
      {{"o.b.p.1.log", "o.b.x.1.log"},
       "",
       "/q/o.b.p.1.log and /q/o.b.x.1.log are files of different queues: give the files of one queue",
       2},
      {{"o.b.p.1.log", "o.b.p.1.txt"},
       "",
       "several FILEs are read as one queue's files, and /q/o.b.p.1.txt is no queue file name",
       2},
      {{"-offset", "23", "o.b.p.1.log", "o.b.p.9.log"},
       "",
       "-offset takes one FILE: an offset means something only in its file",
       2},
      {{"-pos", "o.b.p.1.pos", "o.b.p.1.log", "o.b.p.9.log"},
       "",
       "-pos takes no position file with a QUEUE or several FILEs: the consumer's own is the queue's",
       2},
      {{"-pos", "o.b.p.1.txt"},
       "",
       "-pos without a position file: /q/o.b.p.1.txt has none beside it, its name not ending in log",
       2},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "-raw");
    const std::string label = ::testing::PrintToString(c.args);
    const Outcome o = RunKvdTail(args, env);
    EXPECT_EQ(o.status, c.status) << label;
    EXPECT_EQ(o.out, c.out) << label;
    EXPECT_EQ(o.err, c.err.empty() ? "" : c.err + "\n") << label;
  }
  // A FILE alone with -pos and no position file starts at the one beside it.
  EXPECT_EQ(RunKvdTail({"-raw", "-pos", "o.b.p.9.log"}, env).out, raw({"r9"}));

  // The listing says each file before its first record shown, since numbers and offsets
  // are each file's own; a file whose records are all passed over is not named.
  EXPECT_EQ(RunKvdTail({"-n", "2", "/q/o.b.p"}, env).out,
            "File: /q/o.b.p.9.log\n#1 offset=23 length=8\nr9\nFile: /q/o.b.p.10.log\n#1 offset=23 length=9\nr10\n");
  // One FILE's listing is as it always was.
  EXPECT_EQ(RunKvdTail({"-n", "1", "/q/o.b.p.9.log"}, env).out, "#1 offset=23 length=8\nr9\n");
}

// -f over a queue: the files before the last are read at once, however many, and the last
// is followed on to the files that come after it.
TEST(TailQueueTest, FollowingAQueue) {
  const struct {
    std::string label;
    int files;
    // The last file made ahead of time, with no record yet: the writer may still be in the
    // one before, which is followed.
    bool madeAhead;
  } cases[] = {{"a backlog of 19 files", 19, false}, {"a next file made ahead", 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestEnv env;
    testing::MemFileSystem& fs = env.Mem();
    std::string want;
    for (int i = 1; i <= c.files; ++i) {
      fs.AddFile(fileOf(std::to_string(i)), QueueFile({"r" + std::to_string(i)}));
      want += "r" + std::to_string(i) + "\n";
    }
    const std::string last = std::to_string(c.files);
    const std::string next = std::to_string(c.files + 1);
    if (c.madeAhead) fs.AddFile(fileOf(next), testing::ExampleHeaderBlock() + std::string(64, '\0'));
    const auto start = env.MonotonicTime();
    testing::TimedSink sink(env);
    env.Schedule(milliseconds(500), [&] {
      if (c.madeAhead) {
        fs.AppendToFile(fileOf(last), Record("late"));
        fs.TruncateFile(fileOf(next), testing::exampleHeaderBlockSize);
        fs.AppendToFile(fileOf(next), Record("n1"));
      } else {
        fs.AddFile(fileOf(next), QueueFile({"n1"}));
      }
    });
    env.Schedule(hours(100), [&env] { env.RequestStop(SIGTERM); });
    const std::vector<std::string> args = {
        "-f", "-raw", "-n", "+1", "-count", std::to_string(c.files + 1 + c.madeAhead), queue};
    EXPECT_EQ(tail::run(args, sink, sink, env), 0);
    EXPECT_EQ(sink.By(start), want);
    const std::string movedOn = "note: the queue moved on from " + fileOf(last) + " to " + fileOf(next) +
                                ": following it from its first record\n";
    EXPECT_EQ(sink.Text(), want + (c.madeAhead ? "late\n" : "") + movedOn + "n1\n");
    // The one grace is the newest file's.
    EXPECT_LE(env.MonotonicTime() - start, seconds(2));
    EXPECT_EQ(fs.OpenFiles(), 0);
  }
}

}  // namespace
}  // namespace kvd
