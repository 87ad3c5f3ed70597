#include "kvd/format/record_cursor.h"

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kvd/base/str_cat.h"
#include "kvd/testing/mem_file_system.h"
#include "kvd/testing/queue_file.h"

namespace kvd {
namespace {

using testing::ExampleHeaderBlock;
using testing::MemFileSystem;
using testing::Record;
using Status = RecordCursor::Status;
using namespace std::string_literals;

const std::string queuePath = "/q/s.d.m.1.log";
constexpr int64_t dataStart = testing::exampleHeaderBlockSize;

// Counts the reads that reach the file.
class CountingFile final : public File {
 public:
  explicit CountingFile(std::unique_ptr<File> file) : file_(std::move(file)) {}
  ReadOutcome Read(std::span<uint8_t> buf) override {
    ++reads_;
    return file_->Read(buf);
  }
  Result<int64_t> Seek(int64_t offset, Whence whence) override { return file_->Seek(offset, whence); }
  Result<int64_t> Size() override { return file_->Size(); }
  const std::string& Name() const override { return file_->Name(); }
  Error Close() override { return file_->Close(); }
  Result<FileInfo> Info() override { return file_->Info(); }
  Result<int64_t> DataFrom(int64_t offset) override { return file_->DataFrom(offset); }
  int Reads() const { return reads_; }

 private:
  std::unique_ptr<File> file_;
  int reads_ = 0;
};

// Runs `action` once, just before the first read that starts at `offset`: a writer that
// moves on between two of the cursor's reads.
class ChangingFile final : public File {
 public:
  ChangingFile(std::unique_ptr<File> file, int64_t offset, std::function<void()> action)
      : file_(std::move(file)), offset_(offset), action_(std::move(action)) {}
  ReadOutcome Read(std::span<uint8_t> buf) override {
    if (action_ && file_->Seek(0, Whence::Current).Value() == offset_) std::exchange(action_, nullptr)();
    return file_->Read(buf);
  }
  Result<int64_t> Seek(int64_t offset, Whence whence) override { return file_->Seek(offset, whence); }
  Result<int64_t> Size() override { return file_->Size(); }
  const std::string& Name() const override { return file_->Name(); }
  Error Close() override { return file_->Close(); }
  Result<FileInfo> Info() override { return file_->Info(); }
  Result<int64_t> DataFrom(int64_t offset) override { return file_->DataFrom(offset); }

 private:
  std::unique_ptr<File> file_;
  int64_t offset_;
  std::function<void()> action_;
};

// Appends the records handed out until the cursor stops to *records, "#number
// offset+length payload" a line, and returns the stop.
std::string stopAfter(RecordCursor& cursor, std::string* records) {
  RecordRef r;
  while (cursor.Next(&r) == Status::Record) {
    StrAppend(records, "#", r.number, " ", r.offset, "+", r.consumed, " ",
              std::string_view(reinterpret_cast<const char*>(r.payload.data()), r.payload.size()), "\n");
  }
  const Break& b = cursor.Stop();
  return StrCat(RunEndName(b.kind), " at ", b.offset, cursor.Settled() ? " settled" : "");
}

// The records and the stop.
std::string drain(RecordCursor& cursor) {
  std::string records;
  const std::string stop = stopAfter(cursor, &records);
  return records + stop;
}

// What one read of the file as it stands gives.
std::string wholeRead(MemFileSystem& fs) {
  std::unique_ptr<File> file = fs.Open(queuePath).Value();
  const int64_t size = file->Size().Value();
  RecordCursor cursor(*file, dataStart, 1, size);
  return drain(cursor);
}

struct Writer {
  MemFileSystem fs;
  std::string bytes;

  explicit Writer(const std::string& initial) : bytes(initial) { fs.AddFile(queuePath, initial); }
  void Append(const std::string& more) {
    fs.AppendToFile(queuePath, more);
    bytes += more;
  }
  void CutTo(size_t size) {
    fs.TruncateFile(queuePath, size);
    bytes.resize(size);
  }
  // Writes over what the file holds at `offset`, as into space allocated ahead.
  void Overwrite(size_t offset, const std::string& with) {
    bytes.replace(offset, with.size(), with);
    fs.TruncateFile(queuePath, offset);
    fs.AppendToFile(queuePath, bytes.substr(offset));
  }
  int64_t Size() const { return static_cast<int64_t>(bytes.size()); }
};

// Whatever pieces the data comes in, and whatever window the cursor reads through, the
// records and the stop are those of one read of the whole.
TEST(RecordCursorTest, PiecesGiveWhatOneWholeReadGives) {
  const std::string big(300, 'b');
  const struct {
    std::string label;
    std::string data;
    std::vector<size_t> pieces;
    std::string want;
  } cases[] = {
      {"a byte at a time, ending torn",
       Record("ab") + Record("") + Record("cde").substr(0, 5),
       {1},
       "#1 23+8 ab\n#2 31+6 \ntorn_tail at 37"},
      {"pieces across prefixes and a record larger than the window",
       Record("a") + Record(big) + Record("c"),
       {3, 5, 100, 7},
       "#1 23+7 a\n#2 30+306 " + big + "\n#3 336+7 c\nclean at 343"},
      {"a record whose payload frames records, until it is whole",
       Record(Record("x") + Record("y")),
       {13, 1},
       "#1 23+20 " + Record("x") + Record("y") + "\nclean at 43"},
      {"zeros, then a record after them",
       Record("a") + std::string(10, '\0') + Record("b"),
       {9, 4, 20},
       "#1 23+7 a\ndamaged at 30 settled"},
  };
  for (const auto& c : cases) {
    for (const size_t window : {size_t{64}, size_t{128} << 10}) {
      SCOPED_TRACE(c.label + ", window " + std::to_string(window));
      Writer w(ExampleHeaderBlock());
      std::unique_ptr<File> file = w.fs.Open(queuePath).Value();
      RecordCursor cursor(*file, dataStart, 1, w.Size(), window);
      std::string records;
      std::string stop = stopAfter(cursor, &records);
      for (size_t at = 0, i = 0; at < c.data.size(); ++i) {
        const size_t n = std::min(c.pieces[i % c.pieces.size()], c.data.size() - at);
        w.Append(c.data.substr(at, n));
        at += n;
        cursor.Resume(w.Size());
        stop = stopAfter(cursor, &records);
      }
      EXPECT_EQ(records + stop, c.want);
      EXPECT_EQ(wholeRead(w.fs), c.want);
    }
  }
}

// Space allocated ahead of the writer is judged again only once the writer has written
// over its first byte: a follower that looks at an unchanged file reads nothing.
TEST(RecordCursorTest, AZeroTailIsReadAgainOnlyOnceItChanges) {
  Writer w(ExampleHeaderBlock() + Record("a") + std::string(64, '\0'));
  auto counted = std::make_unique<CountingFile>(w.fs.Open(queuePath).Value());
  CountingFile& file = *counted;
  RecordCursor cursor(file, dataStart, 1, w.Size());
  EXPECT_EQ(drain(cursor), "#1 23+7 a\nzero_tail at 30");
  const int64_t read = w.fs.BytesRead();
  cursor.Resume(w.Size());
  EXPECT_EQ(drain(cursor), "zero_tail at 30");
  EXPECT_EQ(w.fs.BytesRead() - read, 1) << "more than the first zero read again";

  w.Overwrite(30, Record("bb"));
  cursor.Resume(w.Size());
  EXPECT_EQ(drain(cursor), "#2 30+8 bb\nzero_tail at 38");
  w.Overwrite(38, "X");
  cursor.Resume(w.Size());
  EXPECT_EQ(drain(cursor), "damaged at 38 settled");
}

// A writer fills space allocated ahead a piece at a time. While what is there of a record
// could go on into the zeros after it, the record is neither handed out nor called damage;
// a byte that no record can continue is damage at once. Finished, the file reads as a
// check reads it.
TEST(RecordCursorTest, ARecordWrittenOverZerosWaitsUntilItsBytesSettle) {
  const std::string hello = Record("hello");
  const std::string zeroEnded = Record("ab\0\0"s);
  struct Step {
    size_t offset;
    std::string bytes;
    std::string want;
  };
  struct Case {
    std::string label;
    std::vector<Step> steps;
    // After the last step, once the file is finished.
    std::string finished;
    // Allocated ahead after the first record.
    size_t zeros = 300;
  };
  std::vector<Case> cases;
  for (const size_t cut : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{8}}) {
    cases.push_back({"cut after " + std::to_string(cut) + " bytes",
                     {{30, hello.substr(0, cut), "torn_tail at 30"},
                      {30 + cut, hello.substr(cut), "#2 30+11 hello\nzero_tail at 41"}},
                     "zero_tail at 41"});
  }
  cases.push_back({"size bytes that are zeros",
                   {{30, "~\0\0\x01"s, "torn_tail at 30"},
                    {34, "\0"s, "torn_tail at 30"},
                    {35, "~" + std::string(200, 'p'), "torn_tail at 30"},
                    {236, std::string(56, 'p') + "~", "#2 30+262 " + std::string(256, 'p') + "\ntorn_tail at 292"}},
                   "damaged at 292 settled"});
  cases.push_back({"a payload that ends in zeros",
                   {{30, zeroEnded, "torn_tail at 30"}, {40, "~", "#2 30+10 ab\0\0\ntorn_tail at 40"s}},
                   "damaged at 40 settled"});
  cases.push_back({"a payload that ends in zeros, left so",
                   {{30, zeroEnded, "torn_tail at 30"}},
                   "#2 30+10 ab\0\0\nzero_tail at 40"s});
  cases.push_back({"a payload cut short over zeros, left so",
                   {{30, hello.substr(0, 8), "torn_tail at 30"}},
                   "#2 30+11 he\0\0\0\nzero_tail at 41"s});
  const std::string past = Record(std::string(40, 'p'));
  cases.push_back({"a record that runs past the space allocated",
                   {{30, past.substr(0, 8), "torn_tail at 30"},
                    {38, past.substr(8), "#2 30+46 " + std::string(40, 'p') + "\nclean at 76"}},
                   "clean at 76",
                   20});
  // Zeros are looked at again where a writer would write next; a finished file is read as a
  // check reads it.
  cases.push_back(
      {"zeros with a byte written past their first", {{40, "x", "zero_tail at 30"}}, "damaged at 30 settled"});
  cases.push_back({"an end marker that is no marker", {{30, "~\0\0\0\x05X"s, "damaged at 30 settled"}}, ""});
  cases.push_back({"a size above the limit", {{30, "~\x01", "damaged at 30 settled"}}, ""});
  cases.push_back({"a prefix waited for, then its end marker written as no marker",
                   {{30, "~\0\0"s, "torn_tail at 30"}, {33, "\0\0x"s, "damaged at 30 settled"}},
                   ""});
  for (const size_t window : {size_t{64}, size_t{128} << 10}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label + ", window " + std::to_string(window));
      Writer w(ExampleHeaderBlock() + Record("a") + std::string(c.zeros, '\0'));
      std::unique_ptr<File> file = w.fs.Open(queuePath).Value();
      RecordCursor cursor(*file, dataStart, 1, w.Size(), window);
      EXPECT_EQ(drain(cursor), "#1 23+7 a\nzero_tail at 30");
      for (const Step& step : c.steps) {
        w.Overwrite(step.offset, step.bytes);
        cursor.Resume(w.Size());
        EXPECT_EQ(drain(cursor), step.want) << "after " << step.offset;
      }
      if (c.finished.empty()) continue;
      cursor.Finish();
      EXPECT_EQ(drain(cursor), c.finished);
    }
  }
}

// A writer that moves on between two of the cursor's reads: what was read before must not
// be taken for what is there after. The start of a record read unfinished and the bytes
// after it read finished look like damage, which a second look does not find; and a
// payload that ends in zeros is whole before the zeros that end the file only when they
// were looked for before its bytes were read.
TEST(RecordCursorTest, AWriterMovingOnBetweenReadsIsNoDamageAndNoRecord) {
  const struct {
    std::string label;
    std::string data;
    int64_t readAt;
    std::string written;
    std::string want;
  } cases[] = {
      {"a prefix and the bytes after it", "~\0\0"s + std::string(60, '\0'), 36, Record("hello") + Record("x"),
       "#1 23+7 a\n#2 30+11 hello\n#3 41+7 x\nzero_tail at 48"},
      {"a payload and the zeros after it", Record("abc").substr(0, 8) + std::string(55, '\0'), 29,
       Record("abc") + Record("x"), "#1 23+7 a\n#2 30+9 abc\n#3 39+7 x\nzero_tail at 46"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Writer w(ExampleHeaderBlock() + Record("a") + c.data);
    ChangingFile file(w.fs.Open(queuePath).Value(), c.readAt, [&w, &c] { w.Overwrite(30, c.written); });
    RecordCursor cursor(file, dataStart, 1, w.Size());
    EXPECT_EQ(drain(cursor), c.want);
  }
}

// A writer that cuts its unfinished record off and writes another in its place: the
// cursor reads what is there now, numbering on from the records it has handed out.
TEST(RecordCursorTest, AFileCutBackToWhereTheCursorStandsIsReadAgainThere) {
  Writer w(ExampleHeaderBlock() + Record("a") + Record("torn record").substr(0, 9));
  std::unique_ptr<File> file = w.fs.Open(queuePath).Value();
  RecordCursor cursor(*file, dataStart, 1, w.Size(), 64);
  EXPECT_EQ(drain(cursor), "#1 23+7 a\ntorn_tail at 30");
  w.CutTo(30);
  cursor.Resume(w.Size());
  EXPECT_EQ(drain(cursor), "clean at 30");
  w.Append(Record("b") + Record("c"));
  cursor.Resume(w.Size());
  EXPECT_EQ(drain(cursor), "#2 30+7 b\n#3 37+7 c\nclean at 44");
}

// A cursor made where little data follows reads through a small window at first; once
// the file has grown, its records come in reads as large as it was asked to make.
TEST(RecordCursorTest, TheWindowGrowsWithTheFile) {
  Writer w(ExampleHeaderBlock());
  auto counted = std::make_unique<CountingFile>(w.fs.Open(queuePath).Value());
  CountingFile& file = *counted;
  RecordCursor cursor(file, dataStart, 1, w.Size());
  EXPECT_EQ(drain(cursor), "clean at 23");
  std::string records;
  for (int i = 0; i < 100; ++i) testing::AppendRecord(&records, std::string(1000, 'r'));
  w.Append(records);
  const int before = file.Reads();
  cursor.Resume(w.Size());
  RecordRef r;
  int handedOut = 0;
  while (cursor.Next(&r) == Status::Record) ++handedOut;
  EXPECT_EQ(handedOut, 100);
  EXPECT_LE(file.Reads() - before, 3);
}

// A file that cannot be moved to where the records are stops the cursor for good.
TEST(RecordCursorTest, AFailedSeekIsASettledReadError) {
  Writer w(ExampleHeaderBlock() + Record("a"));
  std::unique_ptr<File> file = w.fs.Open(queuePath).Value();
  RecordCursor cursor(*file, -1, 1, w.Size());
  EXPECT_EQ(drain(cursor), "read_error at -1 settled");
  EXPECT_EQ(cursor.Stop().found, "seek " + queuePath + ": invalid argument");
  EXPECT_EQ(cursor.Offset(), -1);
  cursor.Resume(w.Size() + 10);
  EXPECT_EQ(drain(cursor), "read_error at -1 settled");
}

}  // namespace
}  // namespace kvd
