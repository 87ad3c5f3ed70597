#include "kvd/dump/run.h"

#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kvd/base/str_cat.h"
#include "kvd/cli/listing.h"
#include "kvd/cli/path_resolve.h"
#include "kvd/cli/printer.h"
#include "kvd/dump/options.h"
#include "kvd/format/position_file.h"
#include "kvd/format/queue_file.h"
#include "kvd/format/record_reader.h"
#include "kvd/json/pretty.h"
#include "kvd/timefmt/local_zone.h"

namespace kvd::dump {
namespace {

using cli::Printer;
using cli::Sink;

constexpr int statusOK = 0;
constexpr int statusFailure = 1;
constexpr int statusUsage = 2;

// The zone is settled here, once per run and only for these lines: a listing without them
// reads no zone data.
bool printHeader(Printer& p, const FQueue& queue, const FQueueHeader& header, Env& env) {
  return cli::PrintHeaderLines(p, queue, header, timefmt::ZoneForTZ(env.Variable("TZ"), env.Files()));
}

// Moves the queue file to a consumer's stored offset. An unreadable position file only
// draws a warning and the listing starts at the first record. Gives the status to end the
// run with when the listing cannot go on.
std::optional<int> positionStep(Printer& p, File& file, const std::string& posPath, FileSystem& fs) {
  Result<Position> pos = ReadPositionFile(fs, posPath);
  if (!pos.Ok()) {
    p.Diagnostic(StrCat("warning: failed to read pos file: ", pos.Err().Message()));
    return std::nullopt;
  }
  const Position& at = pos.Value();
  if (Result<int64_t> moved = file.Seek(at.currentOffset, Whence::Start); !moved.Ok()) {
    p.Diagnostic(StrCat("failed to seek to offset ", at.currentOffset, ": ", moved.Err().Message()));
    return statusFailure;
  }
  if (!p.Line(StrCat("Using pos file ", posPath, ": offset=", at.currentOffset,
                     ", processed_events=", at.processedEvents))) {
    return statusFailure;
  }
  return std::nullopt;
}

std::string_view asText(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Lists records until the limit, the end of the data or a read error. Returns false when
// the listing could not be written.
bool printRecords(Printer& p, File& file, bool readsMayWait, const Options& options, size_t readBuffer,
                  int64_t* count) {
  // The offsets shown are the file's own positions; a file that has none, such as a pipe,
  // shows 0 throughout.
  const Result<int64_t> start = file.Seek(0, Whence::Current);
  const auto shown = [hasPosition = start.Ok()](int64_t offset) { return hasPosition ? offset : 0; };
  RecordReaderOptions readerOptions;
  readerOptions.readBuffer = readBuffer;
  // The listing ends at the first break, so nothing past one is worth reading.
  readerOptions.lookPastBreaks = false;
  // Whatever is listed so far goes out before a read that may wait (on a pipe, a terminal,
  // a device), so that such a listing shows every record read while it waits for more. A
  // regular file never makes a read wait, and flushing before each of its reads would
  // only cut the listing into small writes.
  if (readsMayWait) readerOptions.beforeRead = [&p] { return p.FlushError(); };
  // The data ends where the reads find the file's end, past its size now if it grows.
  RecordReader reader(file, start.Ok() ? start.Value() : 0, RecordReader::unknownEnd, std::move(readerOptions));
  const json::TextOut prettyText = [&p](std::string_view text) { return p.Append(text); };
  const json::TextOut* const pretty = options.pretty ? &prettyText : nullptr;
  RecordRef record;
  for (*count = 0; options.limit <= 0 || *count < options.limit;) {
    if (reader.Next(&record) != RecordReader::Status::Record) {
      if (p.Failed()) return false;
      // A record cut short or damaged ends the listing as the end of the file does; a
      // failed read and a size above the limit are said.
      const Break& stop = reader.LastBreak();
      if (!stop.err.Is(errEOF) && !stop.err.Is(errUnexpectedEOF)) {
        // A listing that could not be written ends the run before anything else is said.
        if (!p.Flush()) return false;
        p.Diagnostic(StrCat("read error at offset ", shown(stop.offset), ": ", stop.err.Message()));
      }
      return true;
    }
    ++*count;
    if (!cli::PrintRecord(p, pretty, *count, shown(record.offset), record.consumed, asText(record.payload)))
      return false;
  }
  return true;
}

// Everything after the queue file is open; the caller closes it.
int list(Printer& p, const FQueue& queue, OpenedFQueue& opened, const Options& options, Env& env, size_t readBuffer) {
  File& file = *opened.file;
  if (options.header && !printHeader(p, queue, opened.header, env)) return statusFailure;
  if (!options.pos.empty()) {
    if (const std::optional<int> stop = positionStep(p, file, options.pos, env.Files())) return *stop;
  }
  // Only a regular file is known never to make a read wait.
  const Result<FileInfo> info = env.Files().Stat(queue.String());
  const bool readsMayWait = !info.Ok() || !info.Value().regular;
  int64_t count = 0;
  if (!printRecords(p, file, readsMayWait, options, readBuffer, &count)) return statusFailure;
  if (!p.Line(StrCat("Total messages: ", count))) return statusFailure;
  return statusOK;
}

int run(std::span<const std::string> args, Printer& p, Sink& err, Env& env, size_t readBuffer) {
  const ParsedOptions parsed = ParseOptions(args, err);
  if (parsed.outcome == cli::ParseOutcome::Help) return statusOK;
  if (parsed.outcome == cli::ParseOutcome::Error) return statusUsage;
  const Options& options = parsed.options;

  if (options.file.empty()) {
    p.Diagnostic("-file is required");
    return statusUsage;
  }
  Result<std::string> path = cli::ResolvePath(options.file, env);
  if (!path.Ok()) {
    p.Diagnostic(StrCat("failed to resolve path: ", path.Err().Message()));
    return statusFailure;
  }
  Result<FQueue> queue = OpenFQueue(path.Value());
  if (!queue.Ok()) {
    p.Diagnostic(StrCat("invalid kvd file: ", queue.Err().Message()));
    return statusFailure;
  }
  Result<OpenedFQueue> opened = queue.Value().OpenRead(env.Files(), env.NowSeconds());
  if (!opened.Ok()) {
    p.Diagnostic(StrCat("failed to open file: ", opened.Err().Message()));
    return statusFailure;
  }
  const int status = list(p, queue.Value(), opened.Value(), options, env, readBuffer);
  (void)opened.Value().file->Close();
  return status;
}

}  // namespace

int run(std::span<const std::string> args, Sink& out, Sink& err, Env& env, const IOSizes& sizes) {
  Printer p(out, err, sizes.outputBlock);
  const int status = run(args, p, err, env, sizes.readBuffer);
  // Nothing gathered may be lost on the way out, whichever way that is.
  if (!p.Flush() && status == statusOK) return statusFailure;
  return status;
}

}  // namespace kvd::dump
