#include "kvd/analysis/scan.h"

#include <algorithm>
#include <utility>

namespace kvd {
namespace {

using Status = RecordReader::Status;

RecordReaderOptions readerOptions(const ScanOptions& options) {
  RecordReaderOptions reader;
  reader.readBuffer = options.readBuffer;
  reader.contextBytes = options.contextBytes;
  reader.payloads = static_cast<bool>(options.onRecord);
  reader.onProgress = options.onProgress;
  reader.lookPastBreaks = !options.stopOncePlaced;
  return reader;
}

// A run of intact records: what it held and why it ended.
struct RunTotals {
  int64_t records = 0;
  int64_t payloadBytes = 0;
  Status end = Status::End;
  // Ended early: everything watched was placed (ScanOptions::stopOncePlaced).
  bool stopped = false;
};

class Scanner {
 public:
  Scanner(File& file, int64_t dataStart, int64_t end, const ScanOptions& options)
      : file_(file),
        options_(options),
        start_(dataStart),
        end_(std::max(end, dataStart)),
        reader_(file, start_, end_, readerOptions(options)) {
    result_.dataStart = start_;
    result_.end = end_;
    result_.firstRunEnd = start_;
    reader_.KeepContext(keepsNextBreak());
  }

  ScanResult Run() {
    if (Result<int64_t> moved = file_.Seek(start_, Whence::Start); !moved.Ok()) {
      if (options_.boundaries != nullptr) options_.boundaries->Gap(start_, 0, INT64_MAX);
      result_.endKind = RunEnd::ReadError;
      addSeekError(moved.Err());
      return finish();
    }
    for (bool first = true;; first = false) {
      const RunTotals run = options_.onRecord ? readRun<true>(first) : readRun<false>(first);
      endRun(run, first);
      if (run.stopped) {
        result_.stopped = true;
        break;
      }
      if (!resume(run.end, first)) break;
    }
    return finish();
  }

 private:
  template <bool deliver>
  RunTotals readRun(bool first);
  // Tells the watcher of the first run's boundaries around a record that ends past the
  // offset it watches, and gives the next offset it watches. Kept out of the loop that
  // calls it, which it would otherwise crowd out of registers.
  [[gnu::noinline]] int64_t passWatched(int64_t recordStart, int64_t recordsBefore, int64_t recordEnd);
  void endRun(const RunTotals& run, bool first);
  // Records the break the run ended at and, after damage, finds where records begin
  // again. False when the scan is over.
  bool resume(Status end, bool first);
  void addBreak(const Break& brk);
  void addSeekError(const Error& err);
  bool keepsNextBreak() const { return result_.breaks.size() < options_.maxBreaks; }
  bool placedAll() const {
    return options_.stopOncePlaced && options_.boundaries != nullptr && options_.boundaries->Watched() == INT64_MAX;
  }

  ScanResult finish() {
    if (options_.onProgress) options_.onProgress(reader_.ReadEnd(), end_);
    return std::move(result_);
  }

  File& file_;
  const ScanOptions& options_;
  const int64_t start_;
  const int64_t end_;
  RecordReader reader_;
  ScanResult result_;
  // The kept damaged break whose resync the current run follows.
  std::optional<size_t> openBreak_;
};

// The loop every record of an intact file goes through, most of them in the reader's
// loop over its window: it counts nothing that the reader's numbers and offsets already
// tell, and the boundaries are watched for with one comparison.
template <bool deliver>
RunTotals Scanner::readRun(bool first) {
  const int64_t numberBefore = reader_.LastNumber();
  const int64_t from = reader_.Offset();
  BoundaryWatcher* const watcher = first ? options_.boundaries : nullptr;
  int64_t watched = watcher != nullptr ? watcher->Watched() : INT64_MAX;
  const auto take = [&](const RecordRef& record) {
    const int64_t recordEnd = record.offset + record.consumed;
    if (recordEnd > watched) watched = passWatched(record.offset, record.number - 1 - numberBefore, recordEnd);
    if constexpr (deliver) options_.onRecord(ScannedRecord{record.number, record.offset, first, record.payload});
  };
  // Looked at only between reads, so that the loop over the window stays as it is.
  const bool mayStop = first && options_.stopOncePlaced && watcher != nullptr;
  RunTotals run;
  RecordRef record;
  for (;;) {
    reader_.VisitBuffered(take);
    if (mayStop && watched == INT64_MAX) {
      run.stopped = true;
      break;
    }
    run.end = reader_.Next(&record);
    if (run.end != Status::Record) break;
    take(record);
  }
  run.records = reader_.LastNumber() - numberBefore;
  run.payloadBytes = reader_.Offset() - from - FqueuePrefixSize * run.records;
  return run;
}

int64_t Scanner::passWatched(int64_t recordStart, int64_t recordsBefore, int64_t recordEnd) {
  BoundaryWatcher& watcher = *options_.boundaries;
  watcher.Gap(recordStart, recordsBefore, recordEnd);
  return watcher.Watched();
}

void Scanner::endRun(const RunTotals& run, bool first) {
  if (first) {
    result_.records = run.records;
    result_.payloadBytes = run.payloadBytes;
    result_.firstRunEnd = reader_.Offset();
    if (options_.boundaries != nullptr) options_.boundaries->Gap(result_.firstRunEnd, run.records, INT64_MAX);
    return;
  }
  result_.recoveredRecords += run.records;
  result_.recoveredPayloadBytes += run.payloadBytes;
  if (openBreak_) {
    Break& opened = result_.breaks[*openBreak_];
    opened.recordsAfter = run.records;
    opened.payloadBytesAfter = run.payloadBytes;
  }
}

bool Scanner::resume(Status end, bool first) {
  const Break& brk = reader_.LastBreak();
  if (first) result_.endKind = brk.kind;
  if (end == Status::End) return false;
  if (end == Status::ReadError && result_.readError.Ok()) result_.readError = brk.err;
  // Damage and unreadable bytes are passed over; every other stop ends the data, as does
  // the end of the first run when all that was asked is placed.
  if (placedAll() || (end != Status::Damaged && !(end == Status::ReadError && brk.unreadableBytes > 0))) {
    addBreak(brk);
    return false;
  }
  reader_.Resync();
  openBreak_ = keepsNextBreak() ? std::optional<size_t>(result_.breaks.size()) : std::nullopt;
  addBreak(reader_.LastBreak());
  // On to the records after it, or to what ended the search: the end, or a failed read.
  return true;
}

void Scanner::addBreak(const Break& brk) {
  ++result_.breakCount;
  if (keepsNextBreak()) result_.breaks.push_back(brk);
  reader_.KeepContext(keepsNextBreak());
}

void Scanner::addSeekError(const Error& err) {
  Break brk;
  brk.offset = start_;
  brk.record = 1;
  brk.kind = RunEnd::ReadError;
  brk.expected = "readable bytes";
  brk.found = err.Message();
  brk.skippedBytes = end_ - start_;
  brk.err = err;
  result_.readError = err;
  addBreak(brk);
}

}  // namespace

ScanResult ScanRecords(File& file, int64_t dataStart, int64_t end, const ScanOptions& options) {
  return Scanner(file, dataStart, end, options).Run();
}

}  // namespace kvd
