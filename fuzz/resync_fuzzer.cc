// The work of a scan over damage built to keep the search for intact records busy: after
// a damaged byte, plausible record prefixes every few bytes whose records end far past a
// small read window, among intact records, zeros, garbage, a block that cannot be read and
// a hole, all chosen by the input. Whatever they hold, the scan reads each byte a few times
// in reads of many bytes, and finds exactly what a scan with a window over the whole file
// finds, which never needs to look past its window. A search that streams over the bytes
// from the start finds what one that takes candidates one by one finds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz/fuzz_util.h"
#include "kvd/analysis/scan.h"
#include "kvd/base/str_cat.h"
#include "kvd/format/framing.h"
#include "kvd/format/read_window.h"
#include "kvd/format/resync.h"
#include "kvd/testing/mem_file_system.h"
#include "kvd/testing/queue_file.h"

namespace {

using kvd::StrAppend;

const std::string queuePath = "/q/s.d.m.1.log";

// Breaks kept in detail; each may read its context once more.
constexpr size_t maxBreaks = 8;
// The unit of the unreadable block and of the reads tried again around it.
constexpr int64_t blockSize = 64;

void require(bool holds, std::string_view what) {
  if (!holds) kvd::fuzzing::Fail(what);
}

// Counts the reads of the file and the bytes they hand out.
class CountingFile final : public kvd::File {
 public:
  explicit CountingFile(std::unique_ptr<kvd::File> file) : file_(std::move(file)) {}
  kvd::ReadOutcome Read(std::span<uint8_t> buf) override {
    kvd::ReadOutcome r = file_->Read(buf);
    ++reads_;
    bytes_ += static_cast<int64_t>(r.n);
    return r;
  }
  kvd::Result<int64_t> Seek(int64_t offset, kvd::Whence whence) override { return file_->Seek(offset, whence); }
  kvd::Result<int64_t> Size() override { return file_->Size(); }
  const std::string& Name() const override { return file_->Name(); }
  kvd::Error Close() override { return file_->Close(); }
  kvd::Result<kvd::FileInfo> Info() override { return file_->Info(); }
  kvd::Result<int64_t> DataFrom(int64_t offset) override { return file_->DataFrom(offset); }
  int64_t Reads() const { return reads_; }
  int64_t Bytes() const { return bytes_; }

 private:
  std::unique_ptr<kvd::File> file_;
  int64_t reads_ = 0;
  int64_t bytes_ = 0;
};

// The input, read a byte at a time; zeros once it is used up.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool More() const { return at_ < size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t Number() {
    const uint32_t high = Byte();
    return high << 8 | Byte();
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

std::string prefix(uint32_t payload) {
  std::string p(kvd::FqueuePrefixSize, '\0');
  kvd::EncodeRecordPrefix(reinterpret_cast<uint8_t*>(p.data()), payload);
  return p;
}

// Everything a scan reports, as text.
std::string summary(const kvd::ScanResult& r) {
  std::string out =
      kvd::StrCat(r.records, " ", r.payloadBytes, " ", r.firstRunEnd, " ", kvd::RunEndName(r.endKind), " ",
                  r.breakCount, " ", r.recoveredRecords, " ", r.recoveredPayloadBytes, " ", r.readError.Message());
  for (const kvd::Break& b : r.breaks) {
    StrAppend(&out, "|", b.offset, " ", b.record, " ", kvd::RunEndName(b.kind), " ", b.expected, " ", b.found, " ",
              b.resyncOffset.value_or(-1), " ", b.skippedBytes, " ", b.recordsAfter, " ", b.payloadBytesAfter, " ",
              b.unreadableOffset, "+", b.unreadableBytes, " ", b.framedOffset.value_or(-1), "x", b.framedRecords);
  }
  return out;
}

struct Scanned {
  kvd::ScanResult result;
  int64_t reads = 0;
  int64_t bytes = 0;
};

Scanned scan(const std::string& bytes, const kvd::testing::MemFileOptions& options, int64_t end, size_t window) {
  kvd::testing::MemFileSystem fs;
  fs.AddFile(queuePath, bytes, options);
  CountingFile file(fs.Open(queuePath).Value());
  kvd::ScanOptions scanOptions;
  scanOptions.readBuffer = window;
  scanOptions.maxBreaks = maxBreaks;
  Scanned s;
  s.result = kvd::ScanRecords(file, kvd::testing::exampleHeaderBlockSize, end, scanOptions);
  s.reads = file.Reads();
  s.bytes = file.Bytes();
  return s;
}

// Every resync point from the start, search after search, or where a read stopped them.
std::string resyncPoints(const std::string& bytes, const kvd::testing::MemFileOptions& options, int64_t end,
                         size_t window, int64_t streamAfter) {
  kvd::testing::MemFileSystem fs;
  fs.AddFile(queuePath, bytes, options);
  std::unique_ptr<kvd::File> file = fs.Open(queuePath).Value();
  const std::function<kvd::Error()> noHook;
  const std::function<void(int64_t, int64_t)> noProgress;
  kvd::ReadWindow reads(*file, 0, end, window, noHook, noProgress);
  kvd::ResyncSearch search(reads, streamAfter);
  std::string out;
  for (int64_t from = 0; from < end;) {
    const kvd::ResyncPoint found = search.Find(from);
    if (found.at) {
      StrAppend(&out, *found.at, " ");
      from = *found.at + 1;
    } else if (!found.err.Ok() && found.unreadable.bytes > 0) {
      StrAppend(&out, "unreadable ", found.errorAt, " ");
      from = found.unreadable.End();
    } else {
      StrAppend(&out, found.err.Ok() ? "none" : "error");
      break;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const size_t window = 64 + size_t{in.Byte()} * 3;
  const uint8_t flags = in.Byte();
  const uint32_t unreadableAt = in.Number();
  const int64_t unreadableLength = 1 + in.Byte();
  const int64_t hole = (flags & 2) != 0 ? int64_t{in.Byte()} << 8 : 0;

  std::string bytes = kvd::testing::ExampleHeaderBlock() + "X";
  while (in.More() && bytes.size() < (size_t{1} << 17)) {
    const uint8_t op = in.Byte();
    const uint32_t n = in.Number();
    switch (op % 8) {
      case 5:
        bytes += kvd::testing::Record(std::string(n % 64, 'r'));
        break;
      case 6:
        bytes.append(n % 64, '\0');
        break;
      case 7:
        bytes += static_cast<char>(n);
        break;
      default: {
        // Records that end far past the window, most of them on the second byte of a prefix.
        uint32_t payload = (op & 8) != 0 ? n * 37 : n;
        if ((op & 16) != 0) payload -= payload % 6 - 1;
        bytes += prefix(std::min(payload, kvd::maxMessageSize));
      }
    }
  }
  const auto stored = static_cast<int64_t>(bytes.size());
  const int64_t end = stored + hole;
  kvd::testing::MemFileOptions options{.holeBytes = hole, .blockSize = blockSize};
  // Among the bytes stored: a hole has no blocks to fail.
  const bool unreadable = (flags & 1) != 0;
  if (unreadable) {
    const int64_t from = unreadableAt % stored;
    options.unreadable = {{from, std::min(unreadableLength, stored - from)}};
  }

  const Scanned small = scan(bytes, options, end, window);
  const Scanned whole = scan(bytes, options, end, static_cast<size_t>(end));
  require(summary(small.result) == summary(whole.result),
          kvd::StrCat("a window of ", window, " finds otherwise than one over the file:\n", summary(small.result), "\n",
                      summary(whole.result)));

  // The window's reads, the map's, a context read for each break kept in detail, and the
  // blocks tried again one at a time about the unreadable ones, each time a reader meets
  // them: the window, the map, a context.
  // A hole is read only as far as it takes to see it is one.
  const int64_t read = stored + std::min<int64_t>(hole, static_cast<int64_t>(window) + 65536);
  const auto windowReads = 2 * read / static_cast<int64_t>(window - kvd::FqueuePrefixSize) + 4;
  const int64_t mapReads = 2 * read / 65536 + 4;
  const int64_t blockReads =
      unreadable ? 3 * (static_cast<int64_t>(window) / blockSize + unreadableLength / blockSize + 4) : 0;
  const int64_t allowed = windowReads + mapReads + 2 * static_cast<int64_t>(maxBreaks) + blockReads;
  require(small.reads <= allowed, kvd::StrCat("too many reads: ", small.reads, " for ", read, " bytes, window ", window,
                                              ", allowed ", allowed));
  // The window's bytes and the map's, and a torn tail's twice more: for the records it
  // frames, and to count them.
  require(small.bytes <= 4 * read + static_cast<int64_t>(maxBreaks) * 65 + blockReads * blockSize,
          kvd::StrCat("too many bytes read: ", small.bytes, " for ", read, " bytes, window ", window));

  const std::string oneByOne = resyncPoints(bytes, options, end, window, INT64_MAX);
  const std::string streamed = resyncPoints(bytes, options, end, window, 0);
  require(oneByOne == streamed,
          kvd::StrCat("a streaming search finds otherwise, window ", window, ":\n", oneByOne, "\n", streamed));
  return 0;
}
