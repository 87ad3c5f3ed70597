// The record cursor over a queue file that grows piece by piece, as a writer appends to
// it, now and then cut back to no less than where the cursor stands and written on with
// other bytes, as a writer does that rewrites its unfinished record. Whatever the bytes
// and the pieces: the records the cursor hands out, with their numbers, offsets, lengths
// and payloads, and the stop it ends at, are those of one read of the file as it ends up;
// no record is handed out before all its bytes are there; and a stop the cursor calls
// settled stays, however the file grows, until it is cut back. The file may also be
// allocated ahead, its writes going over zeros that it holds past them: then no record is
// handed out while bytes of it are zeros still to be written over, but for one that ends
// where the file does, which the cursor takes as an appending writer's; the file as it
// ends up is then compared no more.
//
// The input: a byte for the cursor's read window, one whose low four bits say how many
// bytes a read of the file hands out at most (0: all it is asked for) and whose high four
// bits, times 16, how many zeros the file is allocated ahead in, one for how many piece
// bytes follow (less one), those bytes, then the bytes written after the header block. A
// piece byte's low six bits and one say how many bytes are written, 0x40 makes that 16
// times as many, and 0x80 first cuts the file back by that many bytes. The pieces are
// taken in turn until every byte is written; the file is then finished.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "kvd/base/str_cat.h"
#include "kvd/format/record_cursor.h"
#include "kvd/format/record_reader.h"
#include "kvd/testing/mem_file_system.h"
#include "kvd/testing/queue_file.h"

namespace {

using kvd::RecordCursor;
using kvd::RecordRef;
using kvd::StrAppend;
using Status = kvd::RecordReader::Status;

const std::string queuePath = "/q/s.d.m.1.log";

void require(bool holds, std::string_view what) {
  if (!holds) kvd::fuzzing::Fail(what);
}

std::string describe(const RecordRef& r) {
  return kvd::StrCat("#", r.number, " ", r.offset, "+", r.consumed, " ",
                     std::string_view(reinterpret_cast<const char*>(r.payload.data()), r.payload.size()), "\n");
}

// Over zeros allocated ahead, damage is told from bytes still to be written over, which may
// change its words but not the damage.
std::string describe(const kvd::Break& b, bool ahead) {
  if (ahead) return kvd::StrCat(kvd::RunEndName(b.kind), " at ", b.offset, " #", b.record);
  return kvd::StrCat(kvd::RunEndName(b.kind), " at ", b.offset, " #", b.record, ": expected ", b.expected, ", found ",
                     b.found, " (", b.err.Message(), ") framed ", b.framedOffset.value_or(-1), " ", b.framedRecords);
}

struct Input {
  size_t window = 0;
  size_t maxRead = 0;
  int64_t ahead = 0;
  std::vector<uint8_t> pieces;
  std::string_view data;
};

std::optional<Input> parse(std::string_view bytes) {
  if (bytes.size() < 3) return std::nullopt;
  Input in;
  in.window = 64 + static_cast<uint8_t>(bytes[0]) % 64 * 5;
  in.maxRead = (static_cast<uint8_t>(bytes[1]) & 0x0F) % 13;
  in.ahead = (static_cast<uint8_t>(bytes[1]) >> 4) * 16;
  const size_t count = 1 + static_cast<uint8_t>(bytes[2]) % 16;
  bytes.remove_prefix(3);
  if (bytes.size() < count) return std::nullopt;
  in.pieces.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
  bytes.remove_prefix(count);
  in.data = bytes;
  return in;
}

const int64_t dataStart = static_cast<int64_t>(kvd::testing::ExampleHeaderBlock().size());

// The records of one read of the whole file, and where it stops.
std::string wholeRead(kvd::testing::MemFileSystem& fs, bool ahead) {
  std::unique_ptr<kvd::File> file = fs.Open(queuePath).Value();
  if (!file->Seek(dataStart, kvd::Whence::Start).Ok()) kvd::fuzzing::Fail("cannot seek in memory");
  kvd::RecordReader reader(*file, dataStart, file->Size().Value(), {.contextBytes = 0});
  std::string out;
  RecordRef record;
  while (reader.Next(&record) == Status::Record) out += describe(record);
  return out + describe(reader.LastBreak(), ahead);
}

class Writer {
 public:
  Writer(kvd::testing::MemFileSystem& fs, const Input& in) : fs_(fs), in_(in), data_(in.data) {}

  // What the cursor handed out and where it stopped.
  std::string Run() {
    fs_.AddFile(queuePath, kvd::testing::ExampleHeaderBlock(), {.maxRead = in_.maxRead});
    size_ = written_ = dataStart;
    std::unique_ptr<kvd::File> file = fs_.Open(queuePath).Value();
    size_t piece = 0;
    write(step(in_.pieces[piece++ % in_.pieces.size()]));
    RecordCursor cursor(*file, dataStart, 1, size_, in_.window);
    drain(cursor);
    while (!data_.empty()) {
      const uint8_t code = in_.pieces[piece++ % in_.pieces.size()];
      const int64_t n = step(code);
      if ((code & 0x80) != 0) {
        cut(std::max(cursor.Offset(), size_ - n));
        cursor.Resume(size_);
        drain(cursor);
      }
      write(n);
      cursor.Resume(size_);
      drain(cursor);
    }
    live_ = false;
    cursor.Finish();
    drain(cursor);
    return records_ + describe(cursor.Stop(), in_.ahead > 0);
  }

  // Whether a record was handed out while bytes of it were zeros still to be written over.
  bool Diverged() const { return diverged_; }

 private:
  static int64_t step(uint8_t code) { return ((code & 0x3F) + 1) * ((code & 0x40) != 0 ? 16 : 1); }

  void write(int64_t n) {
    const std::string_view bytes = data_.substr(0, static_cast<size_t>(n));
    data_.remove_prefix(bytes.size());
    written_ += static_cast<int64_t>(bytes.size());
    // Over the zeros allocated ahead, and at least one zero past the bytes while any are.
    const int64_t allocated = in_.ahead == 0 ? written_ : (written_ / in_.ahead + 1) * in_.ahead;
    fs_.TruncateFile(queuePath, static_cast<size_t>(written_) - bytes.size());
    fs_.AppendToFile(queuePath, bytes);
    fs_.AppendToFile(queuePath, std::string(static_cast<size_t>(std::max(allocated, size_) - written_), '\0'));
    size_ = std::max(allocated, size_);
  }

  void cut(int64_t to) {
    // The writer cuts back what it wrote, and its allocation with it.
    fs_.TruncateFile(queuePath, static_cast<size_t>(to));
    size_ = to;
    written_ = std::min(written_, to);
    // The bytes a settled stop was judged from may be gone.
    settled_.reset();
  }

  void drain(RecordCursor& cursor) {
    RecordRef record;
    for (;;) {
      const Status status = cursor.Next(&record);
      if (status != Status::Record) {
        require(cursor.Stop().kind != kvd::RunEnd::ReadError, "a read failed in memory");
        const std::string stop = describe(cursor.Stop(), in_.ahead > 0);
        require(!settled_ || *settled_ == stop, "a settled stop gave way to another as the file grew");
        if (cursor.Settled()) settled_ = stop;
        return;
      }
      require(record.offset + record.consumed <= size_, "a record handed out before its bytes are there");
      if (live_ && record.offset + record.consumed > written_) {
        require(record.offset + record.consumed == size_, "a record handed out before its bytes were written");
        diverged_ = true;
      }
      require(record.offset + record.consumed == cursor.Offset(), "the cursor stands elsewhere than past its record");
      records_ += describe(record);
    }
  }

  kvd::testing::MemFileSystem& fs_;
  const Input& in_;
  std::string_view data_;
  int64_t size_ = 0;
  // The bytes written, which the zeros allocated ahead follow.
  int64_t written_ = 0;
  bool live_ = true;
  bool diverged_ = false;
  std::string records_;
  std::optional<std::string> settled_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<Input> in = parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!in) return 0;
  kvd::testing::MemFileSystem fs;
  Writer writer(fs, *in);
  const std::string followed = writer.Run();
  if (!writer.Diverged())
    require(followed == wholeRead(fs, in->ahead > 0), "a cursor fed in pieces differs from one whole read");
  return 0;
}
