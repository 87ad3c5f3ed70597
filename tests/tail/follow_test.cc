// kvd-tail -f on the in-memory file system: a producer's writes are scheduled on the test
// environment's clock and run while the command waits, so that what the command shows and
// when it shows it are checked exactly, without sleeping. Standard output and standard
// error go to one sink, which keeps their order.
#include <chrono>
#include <csignal>
#include <functional>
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

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::ExampleHeaderBlock;
using testing::QueueFile;
using testing::Record;
using testing::RecordLines;
using namespace std::string_literals;

// The three paths differ in nothing but the number before ".log", so they stand for successive
// files of one queue. Many expected texts below spell the first path out, so changing it here
// means changing them too.
const std::string file1 = "/q/s.d.m.1.log";
const std::string file2 = "/q/s.d.m.2.log";
const std::string file3 = "/q/s.d.m.3.log";

std::string note(const std::string& text) { return "note: " + text + "\n"; }

std::string movedOn(const std::string& from, const std::string& to) {
  return note("the queue moved on from " + from + " to " + to + ": following it from its first record");
}

// One run of the command with the writes scheduled for it.
struct Scene {
  // Declared first because `fs`, `sink` and `start` are all initialised from it. Scheduled steps
  // capture the scene's address, so a Scene must stay where it was built until its run is over.
  testing::TestEnv env;
  testing::MemFileSystem& fs = env.Mem();
  testing::TimedSink sink{env};
  // Every time in a test is relative to this reading. Steps are scheduled as a delay from the
  // present, which is why `At` adds `start` and takes off the current time.
  const nanoseconds start = env.MonotonicTime();

  // Runs `step` once `t` has passed since the start.
  void At(nanoseconds t, std::function<void()> step) { env.Schedule(start + t - env.MonotonicTime(), std::move(step)); }
  // The path and bytes are captured by value, since the step runs during `Run`, long after the
  // caller's temporaries are gone.
  void Append(nanoseconds t, const std::string& path, const std::string& bytes) {
    At(t, [this, path, bytes] { fs.AppendToFile(path, bytes); });
  }
  // Writes `bytes` over what the file holds at `offset`, in place, as into space allocated
  // ahead.
  void Overwrite(nanoseconds t, const std::string& path, size_t offset, const std::string& bytes) {
    // Reading, cutting and appending make up one scheduled step, so the command, which is waiting
    // meanwhile, does not meet the file in its shortened state. `offset` must lie within the file,
    // or `replace` throws. Bytes reaching past the end make the file longer.
    At(t, [this, path, offset, bytes] {
      std::string all = *fs.FileBytes(path);
      all.replace(offset, bytes.size(), bytes);
      // What follows `offset` has to go first, or the append would leave the old tail in place and
      // put the new one after it.
      fs.TruncateFile(path, offset);
      fs.AppendToFile(path, all.substr(offset));
    });
  }

  // Schedule the writes before calling this, since it returns when the command has ended. The stop
  // at 100 hours makes a stuck run finish with status 143 (128 + 15), so a test expecting 0 or 4
  // fails instead of hanging.
  int Run(std::vector<std::string> args, const tail::IO& io = tail::IO()) {
    // A test gone wrong still ends.
    At(hours(100), [this] { env.RequestStop(SIGTERM); });
    // One sink serves as both output and error, so a note or warning has a definite place among
    // the records in the expected text.
    const int status = tail::run(args, sink, sink, env, io);
    ended = env.MonotonicTime() - start;
    return status;
  }
  // What had been written by `t` after the start.
  std::string By(nanoseconds t) const { return sink.By(start + t); }
  std::string Text() const { return sink.Text(); }

  // How long the run took on the environment's clock, set by `Run`. Tests compare it exactly,
  // which shows what ended a wait and not merely that it ended.
  nanoseconds ended{0};
};

// Writes one record in pieces, a second apart, and checks that nothing of it shows before the last
// piece and that all of it shows at that very moment.
TEST(TailFollowTest, ARecordIsShownAsSoonAsItIsWholeAndNeverBefore) {
  const struct {
    std::string payload;
    // Lengths of the record already written when each piece ends, in rising order. "hello" makes a
    // record of 11 bytes, 6 of overhead and 5 of payload, so cuts 1 to 10 try every possible
    // split, and a lone cut at 6 parts overhead from payload.
    std::vector<size_t> cuts;
  } cases[] = {
      {"hello", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"hello", {6}},
      {std::string(300, 'x'), {3, 7, 150, 305}},
  };
  // The larger buffer, 128 KiB, holds the whole file at once. With 64 bytes the record of 306
  // bytes cannot fit in one read and has to be put together from several.
  for (const size_t readBuffer : {size_t{128} << 10, size_t{64}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE("read buffer " + std::to_string(readBuffer) + ", " + std::to_string(c.payload.size()) +
                   " bytes cut at " + ::testing::PrintToString(c.cuts));
      Scene s;
      s.fs.AddFile(file1, QueueFile({"first"}));
      const std::string record = Record(c.payload);
      size_t from = 0;
      // Runs one past the cuts, because k cuts make k + 1 pieces. The last piece goes up to the
      // end of the record and lands at second k + 1.
      for (size_t i = 0; i <= c.cuts.size(); ++i) {
        const size_t to = i < c.cuts.size() ? c.cuts[i] : record.size();
        s.Append(seconds(static_cast<int64_t>(i + 1)), file1, record.substr(from, to - from));
        from = to;
      }
      // Comes well after the longest case, whose last piece lands at 11 s, and is the third
      // record, which ends the run through -count.
      s.Append(seconds(100), file1, Record("last"));
      tail::IO io;
      io.readBuffer = readBuffer;
      EXPECT_EQ(s.Run({"-f", "-count", "3", "-pretty=false", file1}, io), 0);
      const std::string first = RecordLines(1, 23, {"first"});
      // Piece i lands at second i, so these looks cover each moment at which the record is still
      // short, the last being second k.
      for (size_t i = 1; i <= c.cuts.size(); ++i) EXPECT_EQ(s.By(seconds(static_cast<int64_t>(i))), first) << i;
      const std::string whole = first + RecordLines(2, 34, {c.payload});
      EXPECT_EQ(s.By(seconds(static_cast<int64_t>(c.cuts.size() + 1))), whole);
      // The last record starts where the cut one ends: 34 + 11 = 45 for "hello", 34 + 306 = 340
      // for the long payload.
      EXPECT_EQ(s.Text(), whole + RecordLines(3, 34 + static_cast<int64_t>(record.size()), {"last"}));
    }
  }
}

// Space allocated ahead of the writer reads as zeros, written over in place as records
// come: a wait, not the end and not damage, until bytes other than zeros follow them.
TEST(TailFollowTest, AZeroTailIsWaitedFor) {
  Scene s;
  // The header takes 23 bytes and "a" 7, so the zeros run from offset 30 to 94.
  s.fs.AddFile(file1, QueueFile({"a"}) + std::string(64, '\0'));
  // "bb" takes 8 bytes and ends at 38, where the next record goes. "ccc" takes 9 and ends at 47,
  // where zeros remain.
  s.Overwrite(seconds(1), file1, 30, Record("bb"));
  s.Overwrite(seconds(2), file1, 38, Record("ccc"));
  // Lands at offset 94, behind the zeros. From then on the zeros at 47 can no longer be space
  // waiting to be filled, so damage is reported there and not at the junk itself.
  s.Append(seconds(3), file1, "junk");
  EXPECT_EQ(s.Run({"-f", file1}), 4);
  EXPECT_EQ(s.By(seconds(1)), RecordLines(1, 23, {"a", "bb"}));
  EXPECT_EQ(s.Text(), RecordLines(1, 23, {"a", "bb", "ccc"}) +
                          "/q/s.d.m.1.log: damaged at offset 47, record #4: expected start marker 0x7e, found 0x00 "
                          "(see kvd-check /q/s.d.m.1.log)\n");
  EXPECT_EQ(s.ended, seconds(3));
}

// A writer fills space allocated ahead, each record in two writes a moment apart, cut
// anywhere: every record is shown once whole, and none is taken for damage.
TEST(TailFollowTest, RecordsWrittenOverSpaceAllocatedAheadAreWaitedFor) {
  // Each record is 10 bytes: 6 of overhead, then "rec1" or the like. Cuts 1, 3 and 5 fall inside
  // the overhead, 6 just before the payload, and 8 halfway through it, with zeros standing in for
  // the rest until the second write.
  for (const size_t cut : {size_t{1}, size_t{3}, size_t{5}, size_t{6}, size_t{8}}) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
    Scene s;
    s.fs.AddFile(file1, ExampleHeaderBlock() + std::string(4096, '\0'));
    auto at = static_cast<size_t>(testing::exampleHeaderBlockSize);
    for (int i = 1; i <= 3; ++i) {
      const std::string record = Record("rec" + std::to_string(i));
      s.Overwrite(seconds(i), file1, at, record.substr(0, cut));
      s.Overwrite(seconds(i) + milliseconds(100), file1, at + cut, record.substr(cut));
      at += record.size();
    }
    EXPECT_EQ(s.Run({"-f", "-raw", "-n", "+1", "-count", "3", file1}), 0);
    // At 2 s the first part of the second record has just been written and its rest is 100 ms
    // away, so nothing of it may show.
    EXPECT_EQ(s.By(seconds(2)), "rec1\n");
    EXPECT_EQ(s.Text(), "rec1\nrec2\nrec3\n");
  }
}

// A payload that ends in zeros, before zeros, may not be all there: it is shown once
// the next record starts after it, or once the writer has moved on from the file.
TEST(TailFollowTest, APayloadEndingInZerosIsShownOnceBytesFollowIt) {
  Scene s;
  s.fs.AddFile(file1, ExampleHeaderBlock() + std::string(4096, '\0'));
  const auto at = static_cast<size_t>(testing::exampleHeaderBlockSize);
  // The `s` suffix keeps the zero byte, where a plain literal would end at it. The record is 9
  // bytes, from 23 to 32.
  const std::string first = Record("ab\0"s);
  s.Overwrite(seconds(1), file1, at, first);
  // Does two things: its start marker proves the first record complete, and its own payload ends
  // in a zero with zeros behind it, so it must wait in turn. It ends at offset 40.
  s.Overwrite(seconds(2), file1, at + first.size(), Record("c\0"s));
  // Nothing more is written to the first file, so its second record can be released only by the
  // writer having moved on.
  s.At(seconds(3), [&s] { s.fs.AddFile(file2, QueueFile({"d"})); });
  EXPECT_EQ(s.Run({"-f", "-raw", "-n", "+1", "-count", "3", file1}), 0);
  EXPECT_EQ(s.By(seconds(1)), "");
  EXPECT_EQ(s.By(seconds(2)), "ab\0\n"s);
  // Space allocated ahead that the writer left unwritten is lost to the queue.
  EXPECT_EQ(s.Text(), "ab\0\nc\0\n"s +
                          "warning: /q/s.d.m.1.log: abandoned tail: 4079 bytes of zeros at offset 40 were left when "
                          "the writer moved on to a later file and will never be a record\n" +
                          movedOn(file1, file2) + "d\n");
}

// A record still being written can look damaged, its payload framing a record of its own
// up to the end; more bytes make it whole.
TEST(TailFollowTest, WhatMoreBytesMayMakeARecordIsWaitedFor) {
  Scene s;
  s.fs.AddFile(file1, QueueFile({"a"}));
  // The inner record is 8 bytes, so the outer payload is 12 and the outer record 18.
  const std::string outer = Record(Record("in") + "tail");
  // Leaves 14 bytes, the outer overhead and the whole inner record, which therefore ends exactly
  // where the file does. Taking that for a record found after damage would be wrong, as the next
  // write shows.
  s.Append(seconds(1), file1, outer.substr(0, outer.size() - 4));
  s.Append(seconds(2), file1, "tail");
  EXPECT_EQ(s.Run({"-f", "-count", "2", "-raw", file1}), 0);
  EXPECT_EQ(s.By(seconds(1)), "a\n");
  EXPECT_EQ(s.Text(), "a\n" + Record("in") + "tail\n");
}

// "a" ends at 30 and "b" at 37, where the stray X stands in place of a start marker. Records
// before the damage are shown, the one after it is not, and the run ends with status 4 without any
// -count.
TEST(TailFollowTest, DamageEndsTheFollowing) {
  Scene s;
  s.fs.AddFile(file1, QueueFile({"a"}));
  s.Append(seconds(1), file1, Record("b") + "X" + Record("c"));
  EXPECT_EQ(s.Run({"-f", "-raw", file1}), 4);
  EXPECT_EQ(s.Text(),
            "a\nb\n/q/s.d.m.1.log: damaged at offset 37, record #3: expected start marker 0x7e, found 0x58 (see "
            "kvd-check /q/s.d.m.1.log)\n");
}

// What decides is whether the new size is below the offset where reading stood. Three one-byte
// records end at 23 + 3 * 7 = 44, so a cut to 30 starts over, while a cut to exactly that offset
// does not.
TEST(TailFollowTest, AFileCutBackIsReadAgainFromItsFirstRecord) {
  const std::string shrank = note(
      "/q/s.d.m.1.log shrank to 30 bytes, below offset 44 where reading stood: reading it again from its first "
      "record");
  const struct {
    std::string label;
    std::string initial;
    std::function<void(Scene&)> writes;
    std::string shown;
    // Counts records shown, repeats included: in the first case "a" comes out twice, giving 5.
    int count;
  } cases[] = {
      {"below what was read", QueueFile({"a", "b", "c"}),
       [](Scene& s) {
         s.At(seconds(1), [&s] { s.fs.TruncateFile(file1, 30); });
         s.Append(seconds(2), file1, Record("d"));
       },
       "a\nb\nc\n" + shrank + "a\nd\n", 5},
      {"to nothing, then written anew", QueueFile({"a", "b"}),
       [](Scene& s) {
         s.At(seconds(1), [&s] { s.fs.TruncateFile(file1, 0); });
         // The header comes back in two parts, 10 bytes and then 13, so the command must also wait
         // for a header that is not whole after starting over.
         s.Append(seconds(2), file1, ExampleHeaderBlock().substr(0, 10));
         s.Append(seconds(3), file1, ExampleHeaderBlock().substr(10) + Record("x") + Record("y"));
       },
       "a\nb\n" +
           note("/q/s.d.m.1.log shrank to 0 bytes, below offset 37 where reading stood: reading it again from its "
                "first record") +
           "x\ny\n",
       4},
      {"only a torn tail cut off", QueueFile({"a", "b"}) + Record("torn").substr(0, 7),
       [](Scene& s) {
         // The torn record starts at 37 and reading never got beyond its start, so cutting it off
         // loses nothing already read and no note is due.
         s.At(seconds(1), [&s] { s.fs.TruncateFile(file1, 37); });
         s.Append(seconds(2), file1, Record("c") + Record("d"));
       },
       "a\nb\nc\nd\n", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Scene s;
    s.fs.AddFile(file1, c.initial);
    c.writes(s);
    EXPECT_EQ(s.Run({"-f", "-raw", "-count", std::to_string(c.count), file1}), 0);
    EXPECT_EQ(s.Text(), c.shown);
  }
}

TEST(TailFollowTest, AReplacedFileIsFollowedFromItsFirstRecord) {
  Scene s;
  s.fs.AddFile(file1, QueueFile({"a"}));
  s.At(seconds(1), [&s] {
    // Written to the old file in the same step that replaces it. After the rename the path no
    // longer leads to this record, so it can be shown only by finishing the old file before
    // turning to the new one.
    s.fs.AppendToFile(file1, Record("b"));
    s.fs.AddFile("/q/new.tmp", QueueFile({"n1", "n2"}));
    ASSERT_TRUE(s.fs.Rename("/q/new.tmp", file1).Ok());
  });
  // Stays -1 if the step below never runs, so a missed step cannot pass for a count.
  int open = -1;
  s.At(seconds(2), [&] { open = s.fs.OpenFiles(); });
  s.Append(seconds(3), file1, Record("n3"));
  EXPECT_EQ(s.Run({"-f", "-raw", "-count", "5", file1}), 0);
  EXPECT_EQ(s.Text(), "a\nb\n" + note("/q/s.d.m.1.log was replaced: following the new file from its first record") +
                          "n1\nn2\nn3\n");
  // One file is open a second after the replacement: the new one is held and the old one has been
  // let go.
  EXPECT_EQ(open, 1);
}

TEST(TailFollowTest, ARemovedFileIsClosedAtOnceAndWaitedFor) {
  Scene s;
  s.fs.AddFile(file1, QueueFile({"a"}));
  // The record is appended and the file removed in one step, so "b" can be read only through the
  // file already open.
  s.At(seconds(1), [&s] {
    s.fs.AppendToFile(file1, Record("b"));
    ASSERT_TRUE(s.fs.Remove(file1).Ok());
  });
  int open = -1;
  s.At(seconds(2), [&] { open = s.fs.OpenFiles(); });
  // Three of the header's bytes are not enough for the file to count as back: the note comes with
  // the rest of the header, at 4 s.
  s.At(seconds(3), [&s] { s.fs.AddFile(file1, ExampleHeaderBlock().substr(0, 3)); });
  s.Append(seconds(4), file1, ExampleHeaderBlock().substr(3) + Record("c"));
  EXPECT_EQ(s.Run({"-f", "-raw", "-count", "3", file1}), 0);
  EXPECT_EQ(s.By(seconds(3)), "a\nb\n" + note("/q/s.d.m.1.log was removed: waiting for it to come back"));
  EXPECT_EQ(s.Text(), s.By(seconds(3)) + note("/q/s.d.m.1.log is back: following it from its first record") + "c\n");
  // While waiting for the path to return the command holds no file open, so the removed file's
  // space can be freed.
  EXPECT_EQ(open, 0);
}

// Every record of both files comes out once, in order, however the writer's steps fall
// between the command's looks.
TEST(TailFollowTest, RotationToTheQueuesNextFile) {
  const struct {
    std::string label;
    std::function<void(Scene&)> writes;
    std::string shown;
  } cases[] = {
      {"its last record and the next file in one step",
       [](Scene& s) {
         // Both changes are in place before the command looks again, so it has to read the first
         // file to its end before moving on.
         s.At(seconds(1), [&s] {
           s.fs.AppendToFile(file1, Record("a2"));
           s.fs.AddFile(file2, QueueFile({"b1", "b2"}));
         });
       },
       "a1\na2\n" + movedOn(file1, file2) + "b1\nb2\n"},
      {"the next file made empty, its header and records later",
       [](Scene& s) {
         s.Append(seconds(1), file1, Record("a2"));
         s.At(seconds(2), [&s] { s.fs.AddFile(file2, ""); });
         s.Append(seconds(3), file2, ExampleHeaderBlock());
         s.Append(seconds(4), file2, Record("b1") + Record("b2"));
       },
       "a1\na2\n" + movedOn(file1, file2) + "b1\nb2\n"},
      {"a torn record left behind",
       [](Scene& s) {
         // The header and two records of 8 bytes end at 39, so the 5 bytes of the third record
         // start there, as the warning says.
         s.Append(seconds(1), file1, Record("a2") + Record("gone").substr(0, 5));
         s.At(seconds(2), [&s] { s.fs.AddFile(file2, QueueFile({"b1", "b2"})); });
       },
       "a1\na2\nwarning: /q/s.d.m.1.log: abandoned tail: the torn record #3 at offset 39, 5 bytes of it there, was "
       "left when the writer moved on to a later file and will never be whole\n" +
           movedOn(file1, file2) + "b1\nb2\n"},
      {"through two later files at once",
       [](Scene& s) {
         // The third file is made before the second, so the order of following must come from the
         // numbers in the names and not from the order of creation.
         s.At(seconds(1), [&s] {
           s.fs.AppendToFile(file1, Record("a2"));
           s.fs.AddFile(file3, QueueFile({"b2"}));
           s.fs.AddFile(file2, QueueFile({"b1"}));
         });
       },
       "a1\na2\n" + movedOn(file1, file2) + "b1\n" + movedOn(file2, file3) + "b2\n"},
      {"the file removed as the next one comes",
       [](Scene& s) {
         // The first file is gone when its successor appears, so the move is announced directly,
         // with no note about a removal. "a2" sits in the second file here to keep the total at
         // four.
         s.At(seconds(1), [&s] {
           ASSERT_TRUE(s.fs.Remove(file1).Ok());
           s.fs.AddFile(file2, QueueFile({"a2", "b1", "b2"}));
         });
       },
       "a1\n" + movedOn(file1, file2) + "a2\nb1\nb2\n"},
      {"files of other queues, or not later, or not regular, are passed over",
       [](Scene& s) {
         // Each name misses in one way: another first part, another third part, another ending, a
         // number below the current one, and an added suffix. The directory has a fitting name but
         // is no regular file.
         s.At(seconds(1), [&s] {
           for (const char* other :
                {"/q/a.d.m.2.log", "/q/s.d.x.2.log", "/q/s.d.m.1.xlog", "/q/s.d.m.0.log", "/q/s.d.m.2.log.tmp"}) {
             s.fs.AddFile(other, QueueFile({"other"}));
           }
           s.fs.AddDirectory("/q/s.d.m.3.log");
           s.fs.AppendToFile(file1, Record("a2"));
         });
         // Numbers need not be consecutive: the queue goes from 1 straight to 10.
         s.At(seconds(2), [&s] { s.fs.AddFile("/q/s.d.m.10.log", QueueFile({"b1", "b2"})); });
       },
       "a1\na2\n" + movedOn(file1, "/q/s.d.m.10.log") + "b1\nb2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Scene s;
    s.fs.AddFile(file1, QueueFile({"a1"}));
    c.writes(s);
    // Every case yields four records, a1, a2, b1 and b2 or their like, so one count ends them all.
    EXPECT_EQ(s.Run({"-f", "-raw", "-count", "4", file1}), 0);
    EXPECT_EQ(s.Text(), c.shown);
    EXPECT_EQ(s.fs.OpenFiles(), 0);
  }
}

// A writer that makes the next file ahead of time may still be writing to the one it
// leaves: that file is read until the next one holds its first whole record, and for a
// second more.
TEST(TailFollowTest, TheQueueMovesOnOnceItsNextFileHoldsARecord) {
  const std::string b1 = Record("b1");
  const struct {
    std::string label;
    std::string initial;
    // Turns the next file's initial bytes into a file whose first record is whole. It acts at
    // once, unlike the scene's helpers, because it is called from within a scheduled step.
    std::function<void(Scene&)> complete;
  } cases[] = {
      {"the next file made empty", "", [](Scene& s) { s.fs.AppendToFile(file2, ExampleHeaderBlock() + Record("b1")); }},
      {"the next file with its header only", ExampleHeaderBlock(),
       [](Scene& s) { s.fs.AppendToFile(file2, Record("b1")); }},
      {"the next file with part of its first record", ExampleHeaderBlock() + b1.substr(0, 5),
       [b1](Scene& s) { s.fs.AppendToFile(file2, b1.substr(5)); }},
      {"the next file allocated ahead", ExampleHeaderBlock() + std::string(64, '\0'),
       [b1](Scene& s) {
         std::string bytes = *s.fs.FileBytes(file2);
         // The record replaces as many zeros as it has bytes, right after the 23-byte header, so
         // the file keeps its size.
         bytes.replace(23, b1.size(), b1);
         s.fs.TruncateFile(file2, 0);
         s.fs.AppendToFile(file2, bytes);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Scene s;
    s.fs.AddFile(file1, QueueFile({"a1"}));
    s.At(seconds(1), [&s, &c] { s.fs.AddFile(file2, c.initial); });
    // Written while the next file exists without a whole record, so the command must still be
    // reading the first file.
    s.Append(seconds(2), file1, Record("a2"));
    s.At(seconds(3), [&s, &c] { c.complete(s); });
    // Falls inside the second that starts when the next file's record becomes whole at 3 s. The
    // move comes at 4 s, so this record is still shown.
    s.Append(milliseconds(3500), file1, Record("a3"));
    EXPECT_EQ(s.Run({"-f", "-raw", "-count", "4", file1}), 0);
    EXPECT_EQ(s.By(milliseconds(3999)), "a1\na2\na3\n");
    EXPECT_EQ(s.Text(), "a1\na2\na3\n" + movedOn(file1, file2) + "b1\n");
    EXPECT_EQ(s.ended, seconds(4));
  }
}

TEST(TailFollowTest, BytesWrittenToTheFileLeftBehindAreToldOf) {
  Scene s;
  s.fs.AddFile(file1, QueueFile({"a1"}));
  // The move happens at 2 s, one second after this file appears with a whole record, so the write
  // at 3 s comes too late to be shown.
  s.At(seconds(1), [&s] { s.fs.AddFile(file2, QueueFile({"b1"})); });
  s.Append(seconds(3), file1, Record("late"));
  s.Append(seconds(4), file2, Record("b2"));
  s.Append(seconds(5), file1, Record("later"));
  s.Append(seconds(6), file2, Record("b3"));
  // Warnings do not count towards the four records. The second one starts at 41, where the first
  // ended (31 + 10), so bytes already told of are not told of again.
  EXPECT_EQ(s.Run({"-f", "-raw", "-count", "4", file1}), 0);
  EXPECT_EQ(s.Text(), "a1\n" + movedOn(file1, file2) + "b1\n" +
                          "warning: /q/s.d.m.1.log: 10 bytes from offset 31 were written after the queue moved on "
                          "from it and are not shown\n"
                          "b2\n"
                          "warning: /q/s.d.m.1.log: 11 bytes from offset 41 were written after the queue moved on "
                          "from it and are not shown\n"
                          "b3\n");
}

TEST(TailFollowTest, JSONLinesNameTheFileEachRecordIsIn) {
  Scene s;
  s.fs.AddFile(file1, QueueFile({"a1"}));
  s.At(seconds(1), [&s] { s.fs.AddFile(file2, QueueFile({"{\"b\": 1}"})); });
  EXPECT_EQ(s.Run({"-f", "-json", "-count", "2", file1}), 0);
  std::string want;
  // The expected lines come from the command's own line writer, so this checks which file, number,
  // offset and payload are reported, not how the JSON is laid out. Number and offset start again
  // at 1 and 23 in the second file.
  tail::RecordLineWriter writer;
  writer.Append({file1, 1, 23, "a1"}, &want);
  want += movedOn(file1, file2);
  writer.Append({file2, 1, 23, "{\"b\": 1}"}, &want);
  EXPECT_EQ(s.Text(), want);
}

// A missing file gets one note when the wait starts and one when it appears. A file that exists
// but is empty or has part of its header is waited for without a word.
TEST(TailFollowTest, AFileNotThereYetOrNotWholeIsWaitedFor) {
  {
    Scene s;
    s.fs.AddDirectory("/q");
    s.At(seconds(1), [&s] { s.fs.AddFile(file1, QueueFile({"a"})); });
    EXPECT_EQ(s.Run({"-f", "-raw", "-count", "1", file1}), 0);
    EXPECT_EQ(s.Text(), note("/q/s.d.m.1.log is not there yet: waiting for it") +
                            note("/q/s.d.m.1.log has appeared: following it from its first record") + "a\n");
  }
  {
    Scene s;
    s.fs.AddFile(file1, "");
    s.Append(seconds(1), file1, ExampleHeaderBlock().substr(0, 2));
    s.Append(seconds(2), file1, ExampleHeaderBlock().substr(2) + Record("a"));
    EXPECT_EQ(s.Run({"-f", "-raw", "-count", "1", file1}), 0);
    EXPECT_EQ(s.Text(), "a\n");
    EXPECT_EQ(s.ended, seconds(2));
  }
}

// Looks fall at multiples of 500 ms: "b", written at 100 ms, shows at 500 ms. The next file, made
// at 1200 ms, is seen at 1500 ms, and the second's grace ends at 2500 ms.
TEST(TailFollowTest, PollingLooksAtEachInterval) {
  Scene s;
  s.fs.AddFile(file1, QueueFile({"a"}));
  s.Append(milliseconds(100), file1, Record("b"));
  s.At(milliseconds(1200), [&s] { s.fs.AddFile(file2, QueueFile({"c"})); });
  EXPECT_EQ(s.Run({"-f", "-raw", "-count", "3", "-poll", "500ms", file1}), 0);
  EXPECT_EQ(s.By(milliseconds(499)), "a\n");
  EXPECT_EQ(s.By(milliseconds(500)), "a\nb\n");
  EXPECT_EQ(s.Text(), "a\nb\n" + movedOn(file1, file2) + "c\n");
  // Seen at the look after it appeared, the next file is moved on to a grace later.
  EXPECT_EQ(s.ended, milliseconds(2500));
}

// Where notifications cannot be had, the watch polls every second and says so once.
TEST(TailFollowTest, WithoutNotificationsItPollsAndSaysSoOnce) {
  Scene s;
  // The error's text is repeated in the note, so both must be changed together.
  s.env.FailNotifications(Error::New(ErrorCategory::System, "watch /q: the limit on watches is reached"));
  s.fs.AddFile(file1, QueueFile({"a"}));
  s.Append(milliseconds(100), file1, Record("b"));
  s.At(milliseconds(1500), [&s] { s.fs.AddFile(file2, QueueFile({"c"})); });
  s.Append(milliseconds(2100), file2, Record("d"));
  EXPECT_EQ(s.Run({"-f", "-raw", "-count", "4", file1}), 0);
  const std::string polls = note("watch /q: the limit on watches is reached: looking for changes every 1s");
  EXPECT_EQ(s.By(milliseconds(999)), "a\n" + polls);
  EXPECT_EQ(s.Text(), "a\n" + polls + "b\n" + movedOn(file1, file2) + "c\nd\n");
  // The second file, made at 1.5 s, is seen at the 2 s look and moved on to at 3 s. "d" is in it
  // by then and comes out together with "c".
  EXPECT_EQ(s.ended, seconds(3));
}

TEST(TailFollowTest, FollowingEndsWithTheProcessAfterWhatItWrote) {
  {
    Scene s;
    s.env.StartProcess(7);
    s.fs.AddFile(file1, QueueFile({"a"}));
    s.Append(seconds(1), file1, Record("b"));
    s.At(seconds(2), [&s] {
      // The last write and the process's end share a step, so the command has to read the file
      // once more after finding the process gone, or "c" would be lost.
      s.fs.AppendToFile(file1, Record("c"));
      s.env.EndProcess(7);
    });
    EXPECT_EQ(s.Run({"-f", "-raw", "-pid", "7", file1}), 0);
    EXPECT_EQ(s.Text(), "a\nb\nc\n");
    EXPECT_EQ(s.ended, seconds(2));
  }
  {
    Scene s;
    s.fs.AddFile(file1, QueueFile({"a"}));
    // Process 8 was never started in this environment, which counts as already ended: what the
    // file holds is shown and the run ends without waiting.
    EXPECT_EQ(s.Run({"-f", "-raw", "-pid", "8", file1}), 0);
    EXPECT_EQ(s.Text(), "a\n");
    EXPECT_EQ(s.ended, seconds(0));
  }
}

// A stop signal and the output's reader going away end a wait at once; so does a write
// that finds the reader gone, which is no failure.
TEST(TailFollowTest, SignalsAndAClosedOutputEndAWait) {
  for (const int signal : {SIGINT, SIGTERM}) {
    Scene s;
    s.fs.AddFile(file1, QueueFile({"a"}));
    s.At(seconds(1), [&s, signal] { s.env.RequestStop(signal); });
    // The status follows the shell's convention: 130 for SIGINT, 143 for SIGTERM.
    EXPECT_EQ(s.Run({"-f", "-raw", file1}), 128 + signal);
    EXPECT_EQ(s.Text(), "a\n");
    EXPECT_EQ(s.ended, seconds(1));
  }
  {
    Scene s;
    s.fs.AddFile(file1, QueueFile({"a"}));
    s.At(seconds(1), [&s] { s.env.CloseOutputReader(); });
    tail::IO io;
    io.outputFd = 1;
    EXPECT_EQ(s.Run({"-f", "-raw", file1}, io), 0);
    EXPECT_EQ(s.Text(), "a\n");
    EXPECT_EQ(s.ended, seconds(1));
  }
  {
    // Built without Scene, because the output must fail while the error stream is kept apart to
    // show that it stays empty.
    testing::TestEnv env;
    env.Mem().AddFile(file1, QueueFile({"a"}));
    // Room for exactly "a\n", so the first record gets through and the write of "b" at 1 s is the
    // one that fails.
    testing::FailingSink out(2, EPIPE);
    cli::StringSink err;
    env.Schedule(seconds(1), [&env] { env.Mem().AppendToFile(file1, Record("b")); });
    // Ends the run with a status other than 0 should the failed write not end it.
    env.Schedule(hours(1), [&env] { env.RequestStop(SIGTERM); });
    const std::vector<std::string> args = {"-f", "-raw", file1};
    EXPECT_EQ(tail::run(args, out, err, env), 0);
    EXPECT_EQ(out.Text(), "a\n");
    EXPECT_EQ(err.Text(), "");
  }
}

TEST(TailFollowTest, ARecordNumberNotReachedYetIsWaitedFor) {
  Scene s;
  s.fs.AddFile(file1, QueueFile({"r1"}));
  // "r1" and "r2" take 8 bytes each, so "r3" starts at 23 + 16 = 39. "r2" arrives in the same
  // write and must be counted but not shown.
  s.Append(seconds(1), file1, Record("r2") + Record("r3"));
  s.Append(seconds(2), file1, Record("r4"));
  EXPECT_EQ(s.Run({"-f", "-n", "+3", "-count", "2", "-pretty=false", file1}), 0);
  EXPECT_EQ(s.By(seconds(1)), RecordLines(3, 39, {"r3"}));
  EXPECT_EQ(s.Text(), RecordLines(3, 39, {"r3", "r4"}));
}

}  // namespace
}  // namespace kvd
