/*
 * Tests whole runs of kvd-dump, from the arguments to the exit status and the exact text on
 * standard output and standard error. RunTest works on real files in a temporary directory, while
 * InMemoryRunTest replaces the file system, environment variables and clock to reach cases a real
 * machine cannot stage reliably. Most expected listings come from the Listing helper, and the
 * first test spells one out by hand so that the helper's format is itself pinned down. Tests that
 * care how output is written, not just what it says, call run directly with a sink of their own.
 */
#include "kvd/dump/run.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kvd/testing/bytes.h"
#include "kvd/testing/files.h"
#include "kvd/testing/listing.h"
#include "kvd/testing/queue_file.h"
#include "tests/support/run_command.h"

namespace kvd::dump {
namespace {

using cli::Sink;
using cli::StringSink;

using kvd::testing::ExampleHeaderBlock;
using kvd::testing::Hex;
using kvd::testing::Listing;
using kvd::testing::Outcome;
using kvd::testing::PositionFile;
using kvd::testing::QueueFile;
using kvd::testing::Record;
using kvd::testing::RunKvdDump;
using kvd::testing::TempDir;

// Gives each test its own temporary directory, so files written by one test are not seen by
// another.
class RunTest : public ::testing::Test {
 protected:
  // Writes a queue file and returns its path. The name has to keep the form src.dst.method.N.log
  // or the run refuses it, and a test that needs several files at once must name them apart, since
  // a second write under the default name replaces the first.
  std::string Queue(std::string_view bytes, std::string_view name = "s.d.m.1.log") { return dir_.Write(name, bytes); }

  TempDir dir_;
  testing::TestEnv env_ = testing::DiskEnv();
};

// The whole listing written out by hand, as the other tests' listings are built.
TEST_F(RunTest, ListsEveryRecordWithOffsetsAndTotal) {
  // The length of 8 is given because the payload holds a NUL, where a plain literal would end.
  // Each record takes six bytes of framing besides its payload, so the three start at 23, 23 + 11
  // = 34 and 34 + 6 = 40. The 32 in the expected text serves the same purpose: 23 bytes for the
  // "#3" line, 8 of payload and a newline.
  const std::string path = Queue(QueueFile({"first", "", std::string("bin\0\nary", 8)}));
  const Outcome o = RunKvdDump({"-file", path}, env_);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, "File: " + path +
                       "\n"
                       "Dest: d\n"
                       "Method: m\n"
                       "Header.MaxCount: 1000\n"
                       "Header.CreatedTime: 2023-11-14T22:13:20Z (1700000000)\n"
                       "Header.OutdateTime: 2023-11-14T23:13:20Z (1700003600)\n"
                       "#1 offset=23 length=11\nfirst\n"
                       "#2 offset=34 length=6\n\n" +
                       std::string("#3 offset=40 length=14\nbin\0\nary\n", 32) + "Total messages: 3\n");
}

TEST_F(RunTest, LimitsHeaderSwitchAndEndings) {
  const std::string path = Queue(QueueFile({"a", "b", "c", "d", "e"}));
  const std::string empty = Queue(ExampleHeaderBlock(), "e.d.m.1.log");
  // Record("bcdef") is 11 bytes long; the first 8 keep its framing and two of its five payload
  // bytes.
  const std::string cut = Queue(ExampleHeaderBlock() + Record("a") + Record("bcdef").substr(0, 8), "c.d.m.1.log");
  // The X takes the place of the 7E that opens the second record, leaving the length of the file
  // unchanged.
  const std::string damaged = Queue(ExampleHeaderBlock() + Record("a") + "X" + Record("b").substr(1), "x.d.m.1.log");
  // 00 A0 00 01 is 10485761, one more than the largest size allowed. The record starts at 30,
  // after the 23-byte header block and the 7 bytes of Record("a"), which is the offset the message
  // gives.
  const std::string big = Queue(ExampleHeaderBlock() + Record("a") + Hex("7E 00 A0 00 01 7E"), "b.d.m.1.log");

  const std::string onlyA = Listing().Add("a").Text();
  // Each case ends with status 0: once the header has been read, a bad record stops the listing
  // but does not fail the run, and the records before it are still counted in the total. Only the
  // size above the limit is worth a message; a cut or damaged record ends the listing silently.
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string out;
    std::string err;
  } cases[] = {
      {"a limit", {"-file", path, "-limit", "2"}, Listing().ExampleHeaderLines(path).AddAll({"a", "b"}).Text(), ""},
      {"a negative limit lists all",
       {"-file", path, "-limit=-5", "-header=false"},
       Listing().AddAll({"a", "b", "c", "d", "e"}).Text(),
       ""},
      {"a binary limit, the header off by 0", {"--file=" + path, "-header=0", "-limit", "0b1"}, onlyA, ""},
      {"no records", {"-file", empty}, Listing().ExampleHeaderLines(empty).Text(), ""},
      {"a record cut short ends the listing", {"-file", cut, "-header=f"}, onlyA, ""},
      {"a damaged prefix ends the listing", {"-file", damaged, "-header=f"}, onlyA, ""},
      {"a size above the limit ends the listing with a message",
       {"-file", big, "-header=f"},
       onlyA,
       "read error at offset 30: size 10485761 exceeds the limit 10485760: invalid message size\n"},
  };
  for (const auto& c : cases) {
    const Outcome o = RunKvdDump(c.args, env_);
    EXPECT_EQ(o.status, 0) << c.what;
    EXPECT_EQ(o.out, c.out) << c.what;
    EXPECT_EQ(o.err, c.err) << c.what;
  }
}

TEST_F(RunTest, FailuresBeforeTheListingLeaveStandardOutputEmpty) {
  const std::string badHeader = Queue(Hex("00 00 00 00"));
  // The name is in the queue file form, so the run gets past the name check and fails only when it
  // reads the header. The case passes the path with a slash at the end, and the message shows it
  // without one.
  const std::string dir = dir_.Path() + "/dir.d.m.1.log";
  std::filesystem::create_directory(dir);
  // Status 2 is for the command line, status 1 for what goes wrong after it is parsed. A boolean
  // option takes its value only after "=", so in "-header false" the word false is the first plain
  // argument. Parsing stops there and the -file behind it is never seen.
  const struct {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {"no arguments", {}, 2, "-file is required\n"},
      {"an empty -file", {"-file="}, 2, "-file is required\n"},
      {"a boolean that takes no value stops parsing",
       {"-header", "false", "-file", badHeader},
       2,
       "-file is required\n"},
      {"a path before the options stops parsing", {badHeader, "-file", badHeader}, 2, "-file is required\n"},
      {"a name not in the queue file form",
       {"-file", dir_.Path() + "/not-a-queue"},
       1,
       "invalid kvd file: src, dst, method should not be empty or contain '.'\n"},
      {"a missing file",
       {"-file", dir_.Path() + "/m.d.m.1.log"},
       1,
       "failed to open file: open " + dir_.Path() + "/m.d.m.1.log: no such file or directory\n"},
      {"a header size of 0", {"-file", badHeader}, 1, "failed to open file: invalid header size 0\n"},
      {"a directory",
       {"-file", dir + "/"},
       1,
       "failed to open file: failed to read header size from file '" + dir + "': read " + dir + ": is a directory\n"},
  };
  for (const auto& c : cases) {
    const Outcome o = RunKvdDump(c.args, env_);
    EXPECT_EQ(o.status, c.status) << c.what;
    EXPECT_EQ(o.out, "") << c.what;
    EXPECT_EQ(o.err, c.err) << c.what;
  }
}

TEST_F(RunTest, OptionErrorsAndHelp) {
  const Outcome help = RunKvdDump({"--help"}, env_);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_TRUE(help.err.starts_with("Usage of kvd-dump:\n")) << help.err;

  // The bad limit is reported before the file is opened, so the path need not exist.
  const Outcome bad = RunKvdDump({"-limit", "abc", "-file", "/q/s.d.m.1.log"}, env_);
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  // The message is followed by the same usage text that --help prints.
  EXPECT_EQ(bad.err, "invalid value \"abc\" for flag -limit: parse error\n" + help.err);
}

TEST_F(RunTest, JsonPayloadsAreReindentedUnlessPrettyIsOff) {
  // A byte order mark and a space come before the document, and the payload still counts as JSON.
  // The indented form drops both, sorts the keys, writes 1.0 as 1, escapes "<" and keeps the empty
  // object on one line. "[1,]" is not valid JSON because of its trailing comma, so it is shown as
  // stored.
  const std::string json = "\xEF\xBB\xBF {\"b\":[1.0,{}],\"a\":\"x<y\"}";
  const std::string path = Queue(QueueFile({json, "[1,]", "\"text\""}));
  const Outcome pretty = RunKvdDump({"-file", path, "-header=false"}, env_);
  EXPECT_EQ(pretty.out, Listing()
                            .Add(json, "{\n  \"a\": \"x\\u003cy\",\n  \"b\": [\n    1,\n    {}\n  ]\n}")
                            .Add("[1,]")
                            .Add("\"text\"")
                            .Text());
  const Outcome stored = RunKvdDump({"-file", path, "-header=false", "-pretty=false", "-limit=1"}, env_);
  EXPECT_EQ(stored.out, Listing().Add(json).Text());
}

TEST_F(RunTest, BufferingNeverChangesTheListing) {
  // Many small records, some JSON, and a few larger than any buffer; the last one cut short.
  std::string bytes = ExampleHeaderBlock();
  // A fixed seed and unsigned arithmetic that wraps give the same record sizes on each run, so a
  // failure can be repeated.
  uint32_t state = 12345;
  const auto next = [&state] { return state = state * 1103515245u + 12345u; };
  for (int i = 0; i < 3000; ++i) {
    const size_t size = next() % 200;
    bytes += Record(i % 3 == 0 ? "{\"n\":" + std::to_string(i) + ",\"s\":\"" + std::string(size, 'x') + "\"}"
                               : std::string(size, static_cast<char>('a' + i % 26)));
    // Happens for i = 999, 1999 and 2999, adding records of 300999, 301999 and 302999 bytes.
    if (i % 1000 == 999) bytes += Record(std::string(300000 + static_cast<size_t>(i), 'L'));
  }
  // Six bytes of framing and four of the nine payload bytes remain, so the file ends inside a
  // record.
  bytes += Record("cut short").substr(0, 10);
  const std::string path = Queue(bytes);
  // 23 is where the first record starts, so the position line is printed and no record is skipped.
  const std::string pos = dir_.Write("a.pos", PositionFile(23, 0));

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-file", path}, {"-file", path, "-pretty=false", "-limit", "2500", "-pos", pos}}) {
    // The run the others are compared with; a block size of 0 writes the listing line by line.
    const Outcome want = RunKvdDump(args, env_, {.readBuffer = 0, .outputBlock = 0});
    ASSERT_EQ(want.status, 0);
    // Guards the comparison below, which would also hold if each run listed nothing.
    ASSERT_NE(want.out.find("offset="), std::string::npos);
    for (const IOSizes sizes :
         {IOSizes(), IOSizes{.readBuffer = 7, .outputBlock = 13}, IOSizes{.readBuffer = 4096, .outputBlock = 0}}) {
      const Outcome o = RunKvdDump(args, env_, sizes);
      EXPECT_EQ(o.status, 0);
      // Compared inside EXPECT_TRUE so that a mismatch names the two sizes instead of printing two
      // listings of hundreds of kilobytes.
      EXPECT_TRUE(o.out == want.out) << "read buffer " << sizes.readBuffer << ", block " << sizes.outputBlock;
      EXPECT_EQ(o.err, want.err);
    }
  }
}

// A sink that keeps the size of every write.
class WriteSizesSink final : public Sink {
 public:
  // Accepts each write and drops its contents, as only the sizes matter here.
  Error Write(std::string_view bytes) override {
    sizes_.push_back(bytes.size());
    return Error();
  }
  const std::vector<size_t>& Sizes() const { return sizes_; }

 private:
  std::vector<size_t> sizes_;
};

TEST_F(RunTest, AListingOfARegularFileGoesOutInWholeBlocksNoLargerThanAPipe) {
  // Small records that take many reads of a small buffer, and lines longer than a block.
  std::vector<std::string> payloads;
  for (int i = 0; i < 5000; ++i) payloads.push_back(std::string(static_cast<size_t>(i % 90), 'x'));
  // Placed among the small records so that a line far longer than a block starts at a point where
  // the block is already partly filled.
  payloads.insert(payloads.begin() + 2500, std::string(200000, 'L'));
  payloads.push_back(std::string(100000, 'M'));
  const std::string path = Queue(QueueFile(payloads));
  const IOSizes sizes{.readBuffer = 512, .outputBlock = 4096};
  WriteSizesSink out;
  StringSink err;
  const std::vector<std::string> args = {"-file", path, "-header=false"};
  ASSERT_EQ(run(args, out, err, env_, sizes), 0) << err.Text();
  const std::vector<size_t>& written = out.Sizes();
  // The payloads alone come to 521500 bytes, more than 127 blocks of 4096, so fewer writes would
  // mean that the small block size was not used.
  ASSERT_GT(written.size(), 100u);
  // A regular file never makes a read wait, so nothing is flushed before its reads: every
  // write but the last fills a block exactly, and none is larger.
  for (size_t i = 0; i + 1 < written.size(); ++i) ASSERT_EQ(written[i], sizes.outputBlock) << "write " << i;
  // The last write carries whatever is left over, so it may be shorter than a block.
  EXPECT_LE(written.back(), sizes.outputBlock);
}

// A sink that accepts a number of writes and then fails like a full disk.
class FullSink final : public Sink {
 public:
  explicit FullSink(int accepted) : accepted_(accepted) {}
  Error Write(std::string_view bytes) override {
    // Counts down the writes still to be accepted: starting from 6, the first six succeed and the
    // seventh fails. The count then stays below zero, so later writes fail as well.
    if (accepted_-- > 0) {
      data_.append(bytes);
      return Error();
    }
    return Error::FromErrno(ENOSPC);
  }
  const std::string& Text() const { return data_; }

 private:
  int accepted_;
  std::string data_;
};

TEST_F(RunTest, AListingThatCannotBeWrittenStopsAtOnceWithStatus1) {
  const std::string path = Queue(QueueFile({"a", "b"}));
  const std::vector<std::string> args = {"-file", path};
  // Line by line, the failure may come at any line; gathered in blocks, at the last flush.
  const struct {
    const char* what;
    size_t outputBlock;
    // One less than the number of the write that fails. The listing has eleven lines: six of
    // header, two for each record and the total.
    int accepted;
  } cases[] = {
      {"line by line, the 1st write fails", 0, 0},   {"line by line, the 7th write fails", 0, 6},
      {"line by line, the 8th write fails", 0, 7},   {"line by line, the 9th write fails", 0, 8},
      {"line by line, the 11th write fails", 0, 10}, {"in blocks, the one flush fails", IOSizes().outputBlock, 0},
  };
  for (const auto& c : cases) {
    FullSink out(c.accepted);
    StringSink err;
    EXPECT_EQ(run(args, out, err, env_, {.readBuffer = 0, .outputBlock = c.outputBlock}), 1) << c.what;
    // The exact text also shows that the failure is reported once, however early it comes.
    EXPECT_EQ(err.Text(), "failed to write output: no space left on device\n") << c.what;
  }
}

// Whole runs over a file system in memory: the working directory, PWD, the clock and TZ are
// the test's own.
class InMemoryRunTest : public ::testing::Test {
 protected:
  // "one" takes 9 bytes from 23, so the position 32 is where "two" starts. The working directory
  // is entered through the link, which gives it two valid names, /link and /data/q, and lets the
  // tests tell which one a run chose.
  void SetUp() override {
    Mem().AddFile("/data/q/s.d.m.1.log", QueueFile({"one", "two"}));
    Mem().AddFile("/data/q/a.pos", PositionFile(32, 5));
    Mem().AddSymlink("/link", "/data/q");
    Mem().SetWorkingDirectory("/link");
  }

  testing::MemFileSystem& Mem() { return env_.Mem(); }

  // Runs go through here so that each one, failed or not, is also checked for files left open.
  Outcome Run(const std::vector<std::string>& args) {
    Outcome o = RunKvdDump(args, env_);
    EXPECT_EQ(Mem().OpenFiles(), 0);
    return o;
  }

  testing::TestEnv env_;
};

TEST_F(InMemoryRunTest, RelativeFileStartsFromPWDWhenItNamesTheWorkingDirectoryElseFromTheSystemsOne) {
  // PWD is used only when it is absolute and leads to the directory the process is really in; then
  // the path shown keeps the name PWD gave it, here the link. In the other cases it starts from
  // the system's name, /data/q. The joined path is cleaned as text, so "./missing/../" disappears
  // although no directory called missing exists.
  const struct {
    const char* what;
    std::optional<std::string> pwd;
    std::string file;
    std::string shown;
  } cases[] = {
      {"no PWD: the system's directory", std::nullopt, "s.d.m.1.log", "/data/q/s.d.m.1.log"},
      {"no PWD, a path through a missing directory", std::nullopt, "./missing/../s.d.m.1.log", "/data/q/s.d.m.1.log"},
      {"no PWD, a path up and down again", std::nullopt, "../q/s.d.m.1.log", "/data/q/s.d.m.1.log"},
      {"PWD names the directory through the link", "/link", "s.d.m.1.log", "/link/s.d.m.1.log"},
      {"PWD through the link, not clean", "/link/./", "s.d.m.1.log", "/link/s.d.m.1.log"},
      {"PWD names the directory itself", "/data/q", "s.d.m.1.log", "/data/q/s.d.m.1.log"},
      {"PWD names another directory", "/data", "s.d.m.1.log", "/data/q/s.d.m.1.log"},
      {"PWD names the root", "/", "s.d.m.1.log", "/data/q/s.d.m.1.log"},
      {"PWD names no directory", "/gone", "s.d.m.1.log", "/data/q/s.d.m.1.log"},
      {"a relative PWD is never believed", "../q", "s.d.m.1.log", "/data/q/s.d.m.1.log"},
      {"a relative PWD naming the link", "link", "s.d.m.1.log", "/data/q/s.d.m.1.log"},
      {"an empty PWD", "", "s.d.m.1.log", "/data/q/s.d.m.1.log"},
      {"an absolute -file is only cleaned", "/data", "/link/s.d.m.1.log", "/link/s.d.m.1.log"},
  };
  for (const auto& c : cases) {
    // The environment is shared by the cases, so a PWD set by an earlier one has to be removed,
    // not just left alone.
    if (c.pwd)
      env_.SetVariable("PWD", *c.pwd);
    else
      env_.UnsetVariable("PWD");
    const Outcome o = Run({"-file", c.file, "-limit=1"});
    EXPECT_EQ(o.status, 0) << c.what;
    EXPECT_EQ(o.out, Listing().ExampleHeaderLines(c.shown).Add("one").Text()) << c.what;
    EXPECT_EQ(o.err, "") << c.what;
  }
}

TEST_F(InMemoryRunTest, RelativePositionFileIsOpenedFromTheWorkingDirectoryAndShownAsWritten) {
  env_.SetVariable("PWD", "/link");
  // Unlike -file, the -pos path is neither made absolute nor cleaned, so the position line and the
  // warning repeat it as given. Starting at 32 leaves one record, fewer than the limit of 2; only
  // the run without a position lists both.
  const struct {
    const char* what;
    std::string pos;
    std::string out;
    std::string err;
  } cases[] = {
      {"a name in the working directory", "a.pos", Listing().Position("a.pos", 32, 5).Add("two").Text(), ""},
      {"a path up and down again, shown unclean", "./../q/a.pos",
       Listing().Position("./../q/a.pos", 32, 5).Add("two").Text(), ""},
      {"a missing file", "none.pos", Listing().AddAll({"one", "two"}).Text(),
       "warning: failed to read pos file: open none.pos: no such file or directory\n"},
  };
  for (const auto& c : cases) {
    const Outcome o = Run({"-file", "s.d.m.1.log", "-header=false", "-pos", c.pos, "-limit", "2"});
    EXPECT_EQ(o.status, 0) << c.what;
    EXPECT_EQ(o.out, c.out) << c.what;
    EXPECT_EQ(o.err, c.err) << c.what;
  }
}

TEST_F(InMemoryRunTest, ARemovedWorkingDirectoryLeavesRelativePathsNothingToStartFrom) {
  Mem().AddDirectory("/gone");
  Mem().SetWorkingDirectory("/gone");
  Mem().RemoveAll("/gone");
  // The pass without PWD has to come first, because the variable stays set once the second pass
  // has run. A PWD that names the removed directory changes nothing.
  for (const bool stalePwd : {false, true}) {
    if (stalePwd) env_.SetVariable("PWD", "/gone");
    // The absolute -pos is of no help: the run stops at resolving -file, before any position is
    // read.
    const Outcome o = Run({"-file", "s.d.m.1.log", "-pos", "/data/q/a.pos"});
    EXPECT_EQ(o.status, 1) << stalePwd;
    EXPECT_EQ(o.out, "") << stalePwd;
    EXPECT_EQ(o.err, "failed to resolve path: getwd: no such file or directory\n") << stalePwd;
  }

  // An absolute -file needs no working directory; a relative -pos then finds nothing.
  const Outcome o = Run({"-file", "/data/q/s.d.m.1.log", "-header=false", "-pos", "a.pos"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "warning: failed to read pos file: open a.pos: no such file or directory\n");
}

TEST_F(InMemoryRunTest, ZoneDataIsLookedForOnceAndOnlyForTheHeaderLines) {
  // No TZ, and no system zone in this file system: UTC. Each run also looks once at the
  // queue file itself, to learn whether its reads can wait.
  const Outcome listed = Run({"-file", "/data/q/s.d.m.1.log", "-limit=1"});
  EXPECT_EQ(listed.out, Listing().ExampleHeaderLines("/data/q/s.d.m.1.log").Add("one").Text());
  // One look for the system's zone and one at the queue file.
  EXPECT_EQ(Mem().Stats(), 2);

  const Outcome bare = Run({"-file", "/data/q/s.d.m.1.log", "-header=false", "-limit=1"});
  EXPECT_EQ(bare.out, Listing().Add("one").Text());
  // The count runs on from the first run, so this run added one: the look at the queue file. With
  // the header off there are no times to print and no zone to look for.
  EXPECT_EQ(Mem().Stats(), 3);
}

TEST_F(InMemoryRunTest, TheExpiryTimeIsCheckedAgainstTheEnvironmentsClock) {
  // The example header expires at 1700003600, which may lie up to an hour ahead.
  for (const auto& [now, status] : {std::pair<int64_t, int>{1700000000, 0}, {1699999999, 1}}) {
    // At 1700000000 the expiry is exactly 3600 seconds ahead and is accepted; one second earlier
    // it is 3601 ahead and the open fails. The check applies even with the header lines off.
    env_.SetNowSeconds(now);
    const Outcome o = Run({"-file", "/data/q/s.d.m.1.log", "-header=false"});
    EXPECT_EQ(o.status, status) << "now " << now;
    EXPECT_EQ(o.err, status == 0 ? "" : "failed to open file: invalid ttl\n") << "now " << now;
  }
}

}  // namespace
}  // namespace kvd::dump
