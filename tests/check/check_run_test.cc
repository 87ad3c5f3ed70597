// kvd-check as a whole: statuses over files and directories, the three output forms, the
// position file that goes with a queue file, files that grow while they are checked, and
// salvage round trips that kvd-dump reads back.
#include "kvd/check/run.h"

#include "kvd/check/report.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kvd/base/str_cat.h"
#include "kvd/cli/sink.h"
#include "kvd/testing/files.h"
#include "kvd/testing/queue_file.h"
#include "kvd/testing/test_env.h"
#include "tests/support/run_command.h"
#include "tests/support/vanishing_file_system.h"

namespace kvd::check {
namespace {

using kvd::testing::ExampleHeaderBlock;
using kvd::testing::HeaderBlock;
using kvd::testing::Outcome;
using kvd::testing::PositionFile;
using kvd::testing::QueueFile;
using kvd::testing::Record;
using kvd::testing::RunKvdCheck;
using kvd::testing::TempDir;
using kvd::testing::TestEnv;
using kvd::testing::VanishingFileSystem;

const std::vector<std::string> payloads = {R"({"a":1})", "plain text", "[1,2]"};

std::string clean() { return QueueFile(payloads); }

// The bytes of a record whose end marker was overwritten, followed by two intact ones.
std::string damagedInTheMiddle() {
  std::string bad = Record("lost");
  // Index 5 is the marker between the length and the payload. The records after the broken one are
  // intact, so a checker that stopped at the damage would miss them, and a salvage has to bring
  // them back.
  bad[5] = 'X';
  return ExampleHeaderBlock() + Record("one") + bad + Record("two") + Record("three");
}

TEST(CheckRunTest, StatusOfEachKindOfFile) {
  struct Case {
    const char* label;
    std::string bytes;
    int status;
  };
  const std::string torn = clean() + Record("cut short").substr(0, 9);
  const std::string zeros = clean() + std::string(4096, '\0');
  // The explicit length of 4 is needed: the literal starts with zero bytes, and a string made from
  // it without a length would be empty.
  const std::string badHeader = std::string("\0\0\0\x21", 4) + std::string(40, 'x');
  // This header can be read, and an intact record follows it, but its outdate time does not pass
  // validation, and that alone makes the file damaged.
  const std::string lateHeader = HeaderBlock({.outdateTime = 1700000000 + 3601}) + Record("x");
  const Case cases[] = {
      {"clean", clean(), statusClean},
      {"only a header", ExampleHeaderBlock(), statusClean},
      {"torn tail", torn, statusTail},
      {"zero tail", zeros, statusTail},
      {"damaged", damagedInTheMiddle(), statusDamage},
      {"unreadable header", badHeader, statusDamage},
      {"header fails validation", lateHeader, statusDamage},
      {"empty file", "", statusDamage},
  };
  for (const Case& c : cases) {
    TestEnv env;
    env.Mem().AddFile("/q/s.d.m.1.log", c.bytes);
    for (const char* form : {"-q", "-json", "-context=8"}) {
      const Outcome got = RunKvdCheck({form, "/q/s.d.m.1.log"}, env);
      EXPECT_EQ(got.status, c.status) << c.label << " " << form;
      EXPECT_EQ(got.out.empty(), std::string(form) == "-q") << c.label << " " << form;
    }
    // Counted after all three runs: a broken or empty file has to be closed just like a clean one.
    EXPECT_EQ(env.Mem().OpenFiles(), 0) << c.label;
  }
}

TEST(CheckRunTest, TheHighestStatusOverAllFilesAndDirectories) {
  TestEnv env;
  env.Mem().AddFile("/q/s.d.m.1.log", clean());
  // A lone start marker is the shortest torn tail. As this is the newest file of its queue the
  // tail may still be completed, so the status is that of a tail and not of damage.
  env.Mem().AddFile("/q/s.d.m.2.log", clean() + "~");
  env.Mem().AddFile("/r/s.d.m.1.log", damagedInTheMiddle());
  EXPECT_EQ(RunKvdCheck({"-q", "/q"}, env).status, statusTail);
  EXPECT_EQ(RunKvdCheck({"-q", "/q", "/r/s.d.m.1.log"}, env).status, statusDamage);
  const Outcome missing = RunKvdCheck({"-q", "/q/s.d.m.1.log", "/nowhere/s.d.m.1.log"}, env);
  EXPECT_EQ(missing.status, statusDamage);

  // One JSON line per queue file, in name order, then the queue's, and nothing else.
  const Outcome json = RunKvdCheck({"-json", "/q"}, env);
  // Position 1 is right after the opening brace, so file 1 has the first line and its path is the
  // first member. The three newlines counted below are two files and one queue.
  EXPECT_EQ(json.out.find(R"("file":"/q/s.d.m.1.log")"), 1u) << json.out;
  EXPECT_NE(json.out.find(R"("file":"/q/s.d.m.2.log")"), std::string::npos);
  EXPECT_NE(json.out.find("\n{\"queue\":\"s.d.m\""), std::string::npos);
  EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 3);
}

TEST(CheckRunTest, PositionFiles) {
  struct Case {
    const char* label;
    std::string position;
    int status;
  };
  // Offset of the second record, which has one record before it, so only a count of 1 agrees with
  // it.
  const int64_t second = kvd::testing::RecordOffset(payloads, 1);
  const Case cases[] = {
      {"agrees", PositionFile(second, 1), statusClean},
      {"count differs", PositionFile(second, 2), statusPosition},
      {"inside a record", PositionFile(second + 1, 1), statusPosition},
      {"past the end", PositionFile(1 << 20, 3), statusPosition},
      {"short file", "abc", statusPosition},
  };
  for (const Case& c : cases) {
    TestEnv env;
    env.Mem().AddFile("/q/s.d.m.1.log", clean());
    env.Mem().AddFile("/q/s.d.m.1.pos", c.position);
    // Reached only through -pos, as its directory holds no queue file. The queue file itself is
    // clean throughout, so a status other than clean comes from the position.
    env.Mem().AddFile("/elsewhere/consumer.pos", c.position);
    EXPECT_EQ(RunKvdCheck({"-q", "/q/s.d.m.1.log"}, env).status, c.status) << c.label << " (sibling)";
    EXPECT_EQ(RunKvdCheck({"-q", "-pos", "/elsewhere/consumer.pos", "/q/s.d.m.1.log"}, env).status, c.status)
        << c.label << " (-pos)";
  }
}

TEST(CheckRunTest, UsageErrors) {
  TestEnv env;
  env.Mem().AddFile("/q/s.d.m.1.log", clean());
  env.Mem().AddFile("/q/s.d.m.2.log", clean());
  // One queue file only, to show that -pos is refused with a directory even when there is no doubt
  // which file is meant.
  env.Mem().AddFile("/one/s.d.m.1.log", clean());
  env.Mem().AddFile("/one/s.d.m.1.pos", PositionFile(23, 0));
  struct Case {
    const char* label;
    std::vector<std::string> args;
  };
  // A salvaged copy takes the name of its input, so with /q as the target it would land on
  // /q/s.d.m.1.log itself; hence that case is refused.
  const Case cases[] = {
      {"no path", {"-q"}},
      {"-pos with a directory of one queue file", {"-json", "-pos", "/one/s.d.m.1.pos", "/one"}},
      {"unknown option", {"-verbose", "/q"}},
      {"-pos with two files", {"-pos", "/p", "/q/s.d.m.1.log", "/q/s.d.m.2.log"}},
      {"-pos with a directory", {"-pos", "/p", "/q"}},
      {"salvage into the input's directory", {"-salvage", "/q", "/q/s.d.m.1.log"}},
  };
  for (const Case& c : cases) {
    const Outcome got = RunKvdCheck(c.args, env);
    EXPECT_EQ(got.status, statusUsage) << c.label;
    EXPECT_EQ(got.out, "") << c.label;
    EXPECT_NE(got.err, "") << c.label;
  }
  EXPECT_EQ(RunKvdCheck({"-h"}, env).status, statusClean);
}

TEST(CheckRunTest, AFileRemovedFromADirectoryBeforeItsCheckIsGoneNotBroken) {
  // The file is listed with its directory and then gone when the check opens it. That run removes
  // it from the memory file system, hence the second AddFile below.
  VanishingFileSystem fs("/q/s.d.m.1.log");
  fs.Mem().AddFile("/q/s.d.m.1.log", clean());
  fs.Mem().AddFile("/q/s.d.m.2.log", clean());
  TestEnv env(fs);
  const Outcome listed = RunKvdCheck({"-json", "/q"}, env);
  EXPECT_EQ(listed.status, statusClean) << listed.err;
  EXPECT_EQ(listed.out.find(R"({"file":"/q/s.d.m.2.log")"), 0u) << listed.out;
  // The file and its queue, which counts it no more.
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 2) << listed.out;
  EXPECT_NE(listed.out.find(R"("files":1,)"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.err, "note: /q/s.d.m.1.log was removed before it could be checked\n");

  // Named on the command line, a missing file is still a finding.
  fs.Mem().AddFile("/q/s.d.m.1.log", clean());
  EXPECT_EQ(RunKvdCheck({"-q", "/q/s.d.m.1.log"}, env).status, statusDamage);
}

// One block of a failing disk loses the records in it, not the rest: the report counts
// those after it, says where the unreadable bytes lie, and the copy keeps them.
TEST(CheckRunTest, AnUnreadableBlockIsReportedAndPassedOver) {
  TestEnv env;
  std::vector<std::string> many;
  // Counting from 1000 keeps the payloads at 11 bytes, so each record is 17 bytes and the file
  // about 17000. The unreadable block, 8192 to 12288, lies inside it with intact records on both
  // sides.
  for (int i = 0; i < 1000; ++i) many.push_back(StrCat("record ", 1000 + i));
  kvd::testing::MemFileOptions options;
  options.unreadable = {{8192, 4096}};
  env.Mem().AddFile("/q/s.d.m.1.log", QueueFile(many), options);
  const Outcome text = RunKvdCheck({"-context=0", "-salvage", "/out", "/q/s.d.m.1.log"}, env);
  EXPECT_EQ(text.status, statusDamage) << text.out;
  EXPECT_NE(text.out.find("  verdict    READ ERROR (status 4)\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("4096 unreadable bytes from offset 8192"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(" of payload, after the unreadable bytes\n"), std::string::npos) << text.out;

  const Outcome json = RunKvdCheck({"-json", "/q/s.d.m.1.log"}, env);
  EXPECT_NE(json.out.find(R"("kind":"read_error")"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find(R"("unreadable_offset":8192,"unreadable_bytes":4096)"), std::string::npos) << json.out;

  // Every record but those the block held, or that it cut, is in the copy.
  const testing::Outcome copy = testing::RunKvdDump({"-file", "/out/s.d.m.1.log", "-header=false"}, env);
  const size_t listed = static_cast<size_t>(std::count(copy.out.begin(), copy.out.end(), '#'));
  // 4096 / 17 is 240 whole records, and 2 more allow for those cut at either edge of the block, so
  // at least 758 of the 1000 have to be in the copy.
  const size_t perBlock = 4096 / (kvd::testing::recordOverhead + many[0].size()) + 2;
  EXPECT_GE(listed, many.size() - perBlock) << copy.out.substr(0, 200);
  EXPECT_LT(listed, many.size());
}

// A hexdump as wide as the file, whatever width is asked for, and no overflow on the way.
TEST(CheckRunTest, AHugeContextShowsTheWholeFile) {
  TestEnv env;
  // The first record, ab, is intact; an X then stands where the next start marker belongs.
  // Together that is 23 + 8 + 8 = 39 bytes, so the last of the rows of 16 starts at offset 32 and
  // shows the 7 bytes from the second length on, the text looked for below.
  const std::string bytes =
      ExampleHeaderBlock() + "~" + std::string("\0\0\0\x02", 4) + "~abX" + std::string("\0\0\0\x02", 4) + "~cd";
  env.Mem().AddFile("/q/s.d.m.1.log", bytes);
  // The largest signed 64-bit value: adding an offset to it would overflow, so the width has to be
  // cut to the file first.
  const Outcome got = RunKvdCheck({"-context", "9223372036854775807", "/q/s.d.m.1.log"}, env);
  EXPECT_EQ(got.status, statusDamage);
  EXPECT_NE(got.out.find("    00000000  00 00 00 13"), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("|....~cd "), std::string::npos) << got.out;
}

// Names that would move the cursor, retitle the terminal or forge a report line reach no
// output as they are.
TEST(CheckRunTest, HostileNamesAreQuoted) {
  TestEnv env;
  // Shown raw, the line breaks in this name would put a whole clean verdict on a line of its own.
  const std::string forged = "/q/a\n  verdict    clean (status 0)\n.d.m.1.log";
  const std::string retitling = "/q/s.d.m.2\x1b]0;owned\x07.log";
  env.Mem().AddFile(forged, damagedInTheMiddle());
  env.Mem().AddFile(retitling, clean());
  env.Mem().AddFile("/q/s.d.m.2\x1b]0;owned\x07.pos", "abc");
  env.Mem().AddDirectory("/empty\x1b[2J");
  const Outcome got = RunKvdCheck({"/q", "/empty\x1b[2J"}, env);
  EXPECT_EQ(got.status, statusDamage);
  for (const std::string& text : {got.out, got.err}) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and count
    // as control characters. Newline is left out because reports are made of lines.
    EXPECT_EQ(std::count_if(text.begin(), text.end(),
                            [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f; }),
              0)
        << text;
    EXPECT_EQ(text.find("\n  verdict    clean (status 0)\n"), std::string::npos) << text;
  }
  // In the raw string the line breaks of the name are a backslash and an n: the name stays on one
  // line, in quotes, and the only real line break comes before the true verdict.
  EXPECT_NE(got.out.find(R"("/q/a\n  verdict    clean (status 0)\n.d.m.1.log")"
                         "\n  verdict    DAMAGED"),
            std::string::npos)
      << got.out;
  EXPECT_NE(got.out.find(R"(  position   "/q/s.d.m.2\x1b]0;owned\a.pos": UNREADABLE)"), std::string::npos) << got.out;
  EXPECT_EQ(got.err, "no queue files in \"/empty\\x1b[2J\"\n");
}

TEST(CheckRunTest, ProgressOnlyOnATerminalAndErasedBeforeTheReport) {
  TestEnv env;
  env.Mem().AddFile("/q/s.d.m.1.log", clean());
  // Every look at the clock finds two seconds gone, so the line is due at once.
  env.SetClockTick(std::chrono::seconds(2));
  // The same check with and without a terminal: progress goes to the error stream, and the report
  // on standard output starts with the file's name in both.
  for (const bool terminal : {false, true}) {
    const Outcome got = RunKvdCheck({"/q/s.d.m.1.log"}, env, Terminal{terminal});
    EXPECT_EQ(got.status, statusClean);
    const std::string& shown = got.err;
    EXPECT_EQ(shown.empty(), !terminal) << shown;
    if (terminal) {
      EXPECT_NE(shown.find("/q/s.d.m.1.log"), std::string::npos) << shown;
      // Erased: the last thing written returns to the start of a blank line.
      EXPECT_EQ(shown.back(), '\r') << shown;
    }
    EXPECT_EQ(got.out.find("/q/s.d.m.1.log\n"), 0u) << got.out;
  }
}

// A file system whose queue files grow by a damaged tail as soon as a checker has taken
// their size, as when a producer appends while the check runs.
class GrowingFileSystem final : public FileSystem {
 public:
  explicit GrowingFileSystem(std::string tail) : tail_(std::move(tail)) {}

  Result<std::unique_ptr<File>> Open(const std::string& path) override {
    Result<std::unique_ptr<File>> file = OSFileSystem().Open(path);
    if (!file.Ok()) return file;
    // Each opened file gets its own copy of the tail, so the file on disk can grow once for each
    // time it is opened.
    return std::unique_ptr<File>(std::make_unique<Growing>(std::move(file).Value(), path, tail_));
  }
  Result<FileInfo> Stat(const std::string& path) override { return OSFileSystem().Stat(path); }
  Result<std::vector<std::string>> ListDirectory(const std::string& path) override {
    return OSFileSystem().ListDirectory(path);
  }
  Result<std::string> RealPath(const std::string& path) override { return OSFileSystem().RealPath(path); }

 private:
  class Growing final : public File {
   public:
    Growing(std::unique_ptr<File> file, std::string path, std::string tail)
        : file_(std::move(file)), path_(std::move(path)), tail_(std::move(tail)) {}
    ReadOutcome Read(std::span<uint8_t> buf) override { return file_->Read(buf); }
    Result<int64_t> Seek(int64_t offset, Whence whence) override { return file_->Seek(offset, whence); }
    // The size is taken before the tail is written, and the old one is returned: the caller knows
    // the file as it was while the bytes on disk already go further. Emptying the tail keeps later
    // calls from adding it again.
    Result<int64_t> Size() override {
      Result<int64_t> size = file_->Size();
      if (!tail_.empty()) {
        const std::string now = kvd::testing::ReadFileBytes(path_);
        (void)kvd::testing::WriteFile(path_, now + tail_);
        tail_.clear();
      }
      return size;
    }
    const std::string& Name() const override { return file_->Name(); }
    Error Close() override { return file_->Close(); }
    Result<FileInfo> Info() override { return file_->Info(); }

   private:
    std::unique_ptr<File> file_;
    std::string path_;
    std::string tail_;
  };

  std::string tail_;
};

TEST(CheckRunTest, BytesAppendedDuringTheCheckAreNotLookedAt) {
  TempDir dir;
  const std::string path = dir.Write("s.d.m.1.log", clean());
  // One intact record and then garbage: a checker reading past the size it took would count 4
  // records or report damage.
  GrowingFileSystem fs(Record("appended") + "garbage that would be damage");
  TestEnv env(fs);
  const Outcome got = RunKvdCheck({"-json", path}, env);
  EXPECT_EQ(got.status, statusClean) << got.out;
  EXPECT_NE(got.out.find(R"("records":3,)"), std::string::npos) << got.out;
  EXPECT_NE(got.out.find(R"("end":"clean")"), std::string::npos) << got.out;
}

// The payloads kvd-dump lists for a file, in order.
std::vector<std::string> listedPayloads(const std::string& path) {
  TestEnv env = kvd::testing::DiskEnv();
  const auto listing = kvd::testing::RunKvdDump({"-file", path, "-header=false", "-pretty=false"}, env);
  std::vector<std::string> lines;
  std::string line;
  for (const char ch : listing.out) {
    if (ch != '\n') {
      line.push_back(ch);
      continue;
    }
    lines.push_back(line);
    line.clear();
  }
  std::vector<std::string> listed;
  for (size_t i = 0; i + 1 < lines.size(); i += 2) listed.push_back(lines[i + 1]);
  return listed;
}

// The time is kept beside the bytes so that rewriting a file with the same content is noticed too.
struct FileState {
  std::string bytes;
  int64_t mtimeNanos;
  bool operator==(const FileState&) const = default;
};

FileState stateOf(const std::string& path) {
  struct stat st {};
  (void)::stat(path.c_str(), &st);
  return {kvd::testing::ReadFileBytes(path), st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

TEST(CheckRunTest, SalvageRoundTrip) {
  TempDir dir;
  // Two kinds of loss in one file: the broken record in the middle and, at the end, 7 bytes of a
  // record, the 6 in front of its payload and the t.
  const std::string input = dir.Write("s.d.m.1.log", damagedInTheMiddle() + Record("torn").substr(0, 7));
  // Points at the first record with a count of 0. Nothing before that offset is dropped from the
  // copy, so the same position holds there and is expected byte for byte.
  const std::string position = dir.Write("s.d.m.1.pos", PositionFile(kvd::testing::exampleHeaderBlockSize, 0));
  const std::string out = dir.Path() + "/salvaged";
  const FileState before = stateOf(input);
  const FileState positionBefore = stateOf(position);
  TestEnv env = kvd::testing::DiskEnv();

  const Outcome got = RunKvdCheck({"-salvage", out, input}, env);
  // The status tells of the input, so it stays at damage though the salvage worked.
  EXPECT_EQ(got.status, statusDamage) << got.out << got.err;
  const std::string copy = out + "/s.d.m.1.log";
  EXPECT_EQ(listedPayloads(copy), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(kvd::testing::ReadFileBytes(copy), ExampleHeaderBlock() + Record("one") + Record("two") + Record("three"));
  EXPECT_EQ(kvd::testing::ReadFileBytes(out + "/s.d.m.1.pos"), PositionFile(kvd::testing::exampleHeaderBlockSize, 0));
  // The copy checks clean.
  EXPECT_EQ(RunKvdCheck({"-q", copy}, env).status, statusClean);

  // A second salvage must not replace the first copy, and says so with its status.
  (void)kvd::testing::WriteFile(copy, "kept");
  const Outcome again = RunKvdCheck({"-q", "-salvage", out, input}, env);
  EXPECT_EQ(again.status, statusDamage);
  EXPECT_EQ(kvd::testing::ReadFileBytes(copy), "kept");

  // Compared after both salvages: neither may change the input or its position file.
  EXPECT_EQ(stateOf(input), before);
  EXPECT_EQ(stateOf(position), positionBefore);
}

}  // namespace
}  // namespace kvd::check
