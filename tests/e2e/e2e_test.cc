// Runs the built kvd-dump binary the way a user does: real processes, real environment,
// real standard streams.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kvd/testing/bytes.h"
#include "kvd/testing/files.h"
#include "kvd/testing/listing.h"
#include "kvd/testing/queue_file.h"

namespace kvd {
namespace {

using kvd::testing::ExampleHeaderBlock;
using kvd::testing::Hex;
using kvd::testing::Listing;
using kvd::testing::PositionFile;
using kvd::testing::ReadFileBytes;
using kvd::testing::Record;
using kvd::testing::TempDir;

// What one shell command left behind. The status is -1 if the shell did not exit by itself, for
// example when a signal ended it.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion here keeps gtest from running the test body, so no test goes on with an
    // empty program path. The variable should hold an absolute path, because many commands change
    // directory before they start the program.
    const char* binary = std::getenv("KVD_DUMP");
    ASSERT_NE(binary, nullptr) << "KVD_DUMP must name the kvd-dump binary";
    binary_ = binary;
    // "one" takes bytes 23 to 31. The prefix at 32 announces 10485761 bytes, one above the limit,
    // so a run without a limit lists one record, reports a read error and still ends with status
    // 0.
    queue_ = dir_.Write("s.d.m.1.log", ExampleHeaderBlock() + Record("one") + Hex("7E 00 A0 00 01 7E"));
  }

  // Runs `shell` (which may refer to $KVD) with standard output and standard error caught
  // in files, unless the command redirects them itself. Every "$KVD" runs behind
  // $KVD_DUMP_PREFIX, empty unless a checker such as valgrind is to run the binary.
  Outcome Shell(std::string shell) {
    // The quotes are part of the pattern, so a command must write "$KVD" with them or it runs
    // without the prefix.
    static constexpr std::string_view binary = "\"$KVD\"";
    static constexpr std::string_view prefixed = "$KVD_DUMP_PREFIX \"$KVD\"";
    // The replacement itself contains the pattern. Moving on by its full length steps over it; a
    // shorter step would find the same "$KVD" again and never finish.
    for (size_t at = 0; (at = shell.find(binary, at)) != std::string::npos; at += prefixed.size()) {
      shell.replace(at, binary.size(), prefixed);
    }
    const std::string out = dir_.Path() + "/stdout";
    const std::string err = dir_.Path() + "/stderr";
    // The parentheses make the redirections cover the whole command, and a redirection inside them
    // takes precedence. Paths stand in single quotes, so none of them may contain one. The prefix
    // is left unquoted so that the shell splits it into words, or drops it when it is empty.
    const std::string cmd = "KVD='" + binary_ + "'; ( " + shell + " ) >'" + out + "' 2>'" + err + "'";
    const int raw = std::system(cmd.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadFileBytes(out), ReadFileBytes(err)};
  }

  std::string binary_;
  TempDir dir_;
  std::string queue_;
};

TEST_F(EndToEndTest, RelativeFileIsResolvedAgainstTheWorkingDirectory) {
  // There is no directory "sub", so the system could not open this path as written; it works
  // because the path is cleaned first.
  const Outcome plain = Shell("cd '" + dir_.Path() + "' && \"$KVD\" -header=true -file ./sub/../s.d.m.1.log");
  EXPECT_EQ(plain.status, 0);
  EXPECT_TRUE(plain.out.starts_with("File: " + dir_.Path() + "/s.d.m.1.log\n")) << plain.out;

  // Through a symbolic link the path reads as the user sees it, when PWD says so.
  std::filesystem::create_directory_symlink(dir_.Path(), dir_.Path() + "/link");
  const Outcome linked =
      Shell("cd '" + dir_.Path() + "/link' && PWD='" + dir_.Path() + "/link' \"$KVD\" -file s.d.m.1.log");
  EXPECT_TRUE(linked.out.starts_with("File: " + dir_.Path() + "/link/s.d.m.1.log\n")) << linked.out;

  // A PWD that names another directory is not believed.
  const Outcome stale = Shell("cd '" + dir_.Path() + "' && PWD=/ \"$KVD\" -file s.d.m.1.log");
  EXPECT_TRUE(stale.out.starts_with("File: " + dir_.Path() + "/s.d.m.1.log\n")) << stale.out;

  // The shell removes the directory it stands in, by way of its parent, and starts the program
  // from there. PWD still holds the old name, which no longer helps.
  const Outcome gone = Shell("mkdir '" + dir_.Path() + "/gone' && cd '" + dir_.Path() +
                             "/gone' && rmdir ../gone && \"$KVD\" -file s.d.m.1.log");
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(gone.err, "failed to resolve path: getwd: no such file or directory\n");
}

TEST_F(EndToEndTest, RelativePositionFileIsOpenedFromTheWorkingDirectoryAndShownAsWritten) {
  // Offset 23 is the start of the first record, so the listing still begins with "one".
  dir_.Write("a.pos", PositionFile(23, 5));
  const Outcome found =
      Shell("cd '" + dir_.Path() + "' && \"$KVD\" -file s.d.m.1.log -header=false -pos ./a.pos -limit 1");
  EXPECT_EQ(found.status, 0);
  EXPECT_EQ(found.out, Listing().Position("./a.pos", 23, 5).Add("one").Text());

  // The limit of 1 ends the run before the oversized prefix at offset 32 is reached, which leaves
  // the warning as the only text on standard error.
  const Outcome missing =
      Shell("cd '" + dir_.Path() + "' && \"$KVD\" -file s.d.m.1.log -header=false -pos none.pos -limit 1");
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.err, "warning: failed to read pos file: open none.pos: no such file or directory\n");
  EXPECT_EQ(missing.out, Listing().Add("one").Text());
}

TEST_F(EndToEndTest, HeaderTimesFollowTZ) {
  // All rows print the same instant, 1700000000, so only the zone changes the text: Kolkata's
  // +05:30 moves 22:13 past midnight into the next day. The named zones need the system's zone
  // files. A value that names no zone falls back to UTC without failing the run.
  const struct {
    const char* what;
    const char* tz;
    const char* created;
  } cases[] = {
      {"empty: UTC", "", "2023-11-14T22:13:20Z"},
      {"UTC by name", "UTC", "2023-11-14T22:13:20Z"},
      {"a colon before the name", ":UTC", "2023-11-14T22:13:20Z"},
      {"a zone with daylight saving time", "Europe/Berlin", "2023-11-14T23:13:20+01:00"},
      {"a colon before a half-hour zone", ":Asia/Kolkata", "2023-11-15T03:43:20+05:30"},
      {"a zone file's path", "/usr/share/zoneinfo/America/New_York", "2023-11-14T17:13:20-05:00"},
      {"an unknown zone: UTC", "No/Such_Zone", "2023-11-14T22:13:20Z"},
      {"a rule rather than a zone: UTC", "EST+5EDT", "2023-11-14T22:13:20Z"},
  };
  for (const auto& c : cases) {
    const Outcome o = Shell("TZ='" + std::string(c.tz) + "' \"$KVD\" -file '" + queue_ + "'");
    EXPECT_NE(o.out.find("Header.CreatedTime: " + std::string(c.created) + " (1700000000)\n"), std::string::npos)
        << c.what << "\n"
        << o.out;
  }
}

TEST_F(EndToEndTest, StandardOutputAndErrorInterleaveInOrder) {
  // With 2>&1 both streams share one file, so its text shows the order of the writes. The message
  // can stand between the record and the total only if the pending listing is written out before
  // it.
  const Outcome o = Shell("\"$KVD\" -header=false -file '" + queue_ + "' 2>&1");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out,
            "#1 offset=23 length=9\none\n"
            "read error at offset 32: size 10485761 exceeds the limit 10485760: invalid message size\n"
            "Total messages: 1\n");
}

// Records read from a pipe are listed before the next read waits for more, so whoever
// reads the listing sees every record the producer has written so far.
TEST_F(EndToEndTest, RecordsFromAPipeAreListedBeforeTheNextReadWaits) {
  const std::string fifo = dir_.Path() + "/p.d.m.1.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // With exec the program takes the place of the shell that popen starts, so pclose returns the
  // program's own status.
  const std::string command = "exec $KVD_DUMP_PREFIX '" + binary_ + "' -header=false -file '" + fifo + "'";
  // The reader has to be started first: opening a FIFO for writing blocks until someone has it
  // open for reading, and the test would wait here for good.
  FILE* const listing = ::popen(command.c_str(), "r");
  ASSERT_NE(listing, nullptr);
  const int producer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // Once kvd-dump opens it too.
  ASSERT_GE(producer, 0);
  // The assertion leaves only this lambda, not the test; a short write shows up again as a missing
  // record below.
  const auto produce = [producer](const std::string& bytes) {
    ASSERT_EQ(::write(producer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  };
  // What the listing shows until `want` has come or it has been quiet for a while.
  std::string seen;
  // The text gathers in seen across calls, so each call waits for the whole listing up to that
  // point. It gives up after 20 seconds of silence or at end of file and leaves the verdict to the
  // comparison after it. Reading the descriptor directly takes what is there now, where a stdio
  // read could wait to fill its buffer.
  const auto readUntil = [listing, &seen](const std::string& want) {
    pollfd ready{.fd = ::fileno(listing), .events = POLLIN, .revents = 0};
    while (seen.size() < want.size() && ::poll(&ready, 1, 20000) == 1) {
      char buffer[4096];
      const ssize_t n = ::read(ready.fd, buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, static_cast<size_t>(n));
    }
  };

  // A pipe has no offsets to tell (see AFileWithoutPositionShowsOffsetZero).
  produce(ExampleHeaderBlock() + Record("one") + Record("two"));
  // There is no total line yet, since the program is still waiting for more input.
  const std::string firstTwo = "#1 offset=0 length=9\none\n#2 offset=0 length=9\ntwo\n";
  readUntil(firstTwo);
  EXPECT_EQ(seen, firstTwo) << "while the producer still holds the pipe open";
  produce(Record("three"));
  ::close(producer);
  // The total appears only after the producer has closed its end, which the program reads as the
  // end of the file.
  const std::string whole = firstTwo + "#3 offset=0 length=11\nthree\nTotal messages: 3\n";
  readUntil(whole);
  EXPECT_EQ(seen, whole);
  EXPECT_EQ(::pclose(listing), 0);
}

TEST_F(EndToEndTest, AFileWithoutPositionShowsOffsetZero) {
  const std::string fifo = dir_.Path() + "/p.d.m.1.log";
  // Each end of a FIFO waits for the other to be opened, so cat must run in the background or the
  // program would never start.
  const Outcome o = Shell("mkfifo '" + fifo + "' && (cat '" + queue_ + "' >'" + fifo +
                          "' &) && \"$KVD\" -header=false -file '" + fifo + "'");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, Listing(0).Add("one").Text());
  EXPECT_EQ(o.err, "read error at offset 0: size 10485761 exceeds the limit 10485760: invalid message size\n");
}

TEST_F(EndToEndTest, AFullDiskEndsTheRunWithStatus1) {
  // Every write to /dev/full fails for lack of space. The exact error text shows that the run
  // stops there and never gets to report the oversized record.
  const Outcome o = Shell("\"$KVD\" -file '" + queue_ + "' >/dev/full");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "failed to write output: no space left on device\n");
}

TEST_F(EndToEndTest, StatusesAndEmptyOutputOnFailures) {
  // Without options the required -file is missing, which is a usage error (2), while asking for
  // help is a success (0). A file that cannot be opened gives 1.
  EXPECT_EQ(Shell("\"$KVD\"").status, 2);
  EXPECT_EQ(Shell("\"$KVD\" -h").status, 0);
  const Outcome missing = Shell("\"$KVD\" -file /nonexistent/s.d.m.1.log");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "failed to open file: open /nonexistent/s.d.m.1.log: no such file or directory\n");
}

}  // namespace
}  // namespace kvd
