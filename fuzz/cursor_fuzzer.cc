// The record cursor over a queue file that grows piece by piece, as a writer appends to
// it, now and then cut back to no less than where the cursor stands and written on with
// other bytes, as a writer does that rewrites its unfinished record. Whatever the bytes
// and the pieces: the records the cursor hands out, with their numbers, offsets, lengths
// and payloads, and the stop it ends at, are those of one read of the file as it ends up;
// no record is handed out before all its bytes are there; and a stop the cursor calls
// settled stays, however the file grows, until it is cut back.
//
// The input: a byte for the cursor's read window, one for how many bytes a read of the
// file hands out at most (0: all it is asked for), one for how many piece bytes follow
// (less one), those bytes, then the bytes written after the header block. A piece byte's
// low six bits and one say how many bytes are written, 0x40 makes that 16 times as many,
// and 0x80 first cuts the file back by that many bytes. The pieces are taken in turn until
// every byte is written.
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

std::string describe(const kvd::Break& b) {
  return kvd::StrCat(kvd::RunEndName(b.kind), " at ", b.offset, " #", b.record, ": expected ", b.expected, ", found ",
                     b.found, " (", b.err.Message(), ") framed ", b.framedOffset.value_or(-1), " ", b.framedRecords);
}

struct Input {
  size_t window = 0;
  size_t maxRead = 0;
  std::vector<uint8_t> pieces;
  std::string_view data;
};

std::optional<Input> parse(std::string_view bytes) {
  if (bytes.size() < 3) return std::nullopt;
  Input in;
  in.window = 64 + static_cast<uint8_t>(bytes[0]) % 64 * 5;
  in.maxRead = static_cast<uint8_t>(bytes[1]) % 13;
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
std::string wholeRead(kvd::testing::MemFileSystem& fs) {
  std::unique_ptr<kvd::File> file = fs.Open(queuePath).Value();
  if (!file->Seek(dataStart, kvd::Whence::Start).Ok()) kvd::fuzzing::Fail("cannot seek in memory");
  kvd::RecordReader reader(*file, dataStart, file->Size().Value(), {.contextBytes = 0});
  std::string out;
  RecordRef record;
  while (reader.Next(&record) == Status::Record) out += describe(record);
  return out + describe(reader.LastBreak());
}

class Writer {
 public:
  Writer(kvd::testing::MemFileSystem& fs, const Input& in) : fs_(fs), in_(in), data_(in.data) {}

  // What the cursor handed out and where it stopped.
  std::string Run() {
    fs_.AddFile(queuePath, kvd::testing::ExampleHeaderBlock(), {.maxRead = in_.maxRead});
    size_ = dataStart;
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
    const std::string stop = describe(cursor.Stop());
    require(!settled_ || *settled_ == stop, "a settled stop gave way to another as the file grew");
    return records_ + stop;
  }

 private:
  static int64_t step(uint8_t code) { return ((code & 0x3F) + 1) * ((code & 0x40) != 0 ? 16 : 1); }

  void write(int64_t n) {
    const std::string_view bytes = data_.substr(0, static_cast<size_t>(n));
    data_.remove_prefix(bytes.size());
    fs_.AppendToFile(queuePath, bytes);
    size_ += static_cast<int64_t>(bytes.size());
  }

  void cut(int64_t to) {
    fs_.TruncateFile(queuePath, static_cast<size_t>(to));
    size_ = to;
    // The bytes a settled stop was judged from may be gone.
    settled_.reset();
  }

  void drain(RecordCursor& cursor) {
    RecordRef record;
    for (;;) {
      const Status status = cursor.Next(&record);
      if (status != Status::Record) {
        require(cursor.Stop().kind != kvd::RunEnd::ReadError, "a read failed in memory");
        const std::string stop = describe(cursor.Stop());
        require(!settled_ || *settled_ == stop, "a settled stop gave way to another as the file grew");
        if (cursor.Settled()) settled_ = stop;
        return;
      }
      require(record.offset + record.consumed <= size_, "a record handed out before its bytes are there");
      require(record.offset + record.consumed == cursor.Offset(), "the cursor stands elsewhere than past its record");
      records_ += describe(record);
    }
  }

  kvd::testing::MemFileSystem& fs_;
  const Input& in_;
  std::string_view data_;
  int64_t size_ = 0;
  std::string records_;
  std::optional<std::string> settled_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<Input> in = parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!in) return 0;
  kvd::testing::MemFileSystem fs;
  const std::string followed = Writer(fs, *in).Run();
  require(followed == wholeRead(fs), "a cursor fed in pieces differs from one whole read");
  return 0;
}
