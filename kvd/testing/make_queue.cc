// make-queue: writes a queue file with the given header fields and one record for each
// payload argument and, when asked, the position file of a consumer that has processed
// the first records. scripts/make-example.sh makes the example files with it.
//
//   make-queue -out DIR/s.d.m.1.log [-created 1765800000 ...] [-pos FILE -pos-after 3
//              -pos-events 3] [--] PAYLOAD...
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "kvd/cli/flags.h"
#include "kvd/cli/sink.h"
#include "kvd/testing/files.h"
#include "kvd/testing/queue_file.h"

namespace {

using kvd::testing::ExampleHeader;
using kvd::testing::QueueHeader;

// Numbers are held in 64 bits, wider than some of the fields they end up in, so that an oversized
// value is still intact when parse checks its range.
struct Options {
  std::string out;
  int64_t version = 0;
  int64_t maxCount = 0;
  int64_t createdTime = 0;
  int64_t outdateTime = 0;
  std::string pos;
  int64_t posAfter = 0;
  int64_t posEvents = 0;
  std::vector<std::string> payloads;
};

// A message that cannot be written is dropped; the exit status still tells of the failure.
void say(kvd::cli::Sink& err, const std::string& message) { (void)err.Write("make-queue: " + message + "\n"); }

// Both ends are included.
bool inRange(int64_t value, int64_t low, int64_t high) { return value >= low && value <= high; }

// The options, or the exit status when there is nothing to write: 0 after -h, 2 after an
// error, which has been written to `err` by then.
int parse(std::span<const std::string> args, kvd::cli::Sink& err, Options* o) {
  // The example header supplies the defaults, so each of its four fields must hold a value to be
  // dereferenced here.
  const QueueHeader example = ExampleHeader();
  kvd::cli::FlagSet flags("make-queue");
  flags.AddString("out", &o->out, "", "Queue file to write (required)");
  flags.AddInt64("version", &o->version, *example.version, "Header field version");
  flags.AddInt64("max-count", &o->maxCount, *example.maxCount, "Header field maxCount");
  flags.AddInt64("created", &o->createdTime, *example.createdTime, "Header field createdTime, in Unix seconds");
  flags.AddInt64("outdate", &o->outdateTime, *example.outdateTime, "Header field outdateTime, in Unix seconds");
  flags.AddString("pos", &o->pos, "", "Position file to write as well");
  flags.AddInt64("pos-after", &o->posAfter, 0, "The position file's offset: that of the record after this many");
  flags.AddInt64("pos-events", &o->posEvents, 0, "The position file's count of processed events");

  const kvd::cli::ParseResult parsed = flags.Parse(args, err);
  if (parsed.outcome == kvd::cli::ParseOutcome::Help) return 0;
  if (parsed.outcome == kvd::cli::ParseOutcome::Error) return 2;
  // Everything from the first argument the flags did not take is a payload, in record order. With
  // none, the list is empty and -pos-after can only be 0.
  o->payloads.assign(args.begin() + static_cast<std::ptrdiff_t>(parsed.rest), args.end());

  const auto refuse = [&err](const std::string& message) {
    say(err, message);
    return 2;
  };
  if (o->out.empty()) return refuse("-out is required");
  // The range checks come before main narrows the values: 4294967296 cast to uint32_t, for one,
  // would silently become 0.
  if (!inRange(o->version, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max())) {
    return refuse("-version does not fit in 32 bits");
  }
  if (!inRange(o->maxCount, 0, std::numeric_limits<uint32_t>::max()))
    return refuse("-max-count does not fit in 32 bits");
  // The upper end is allowed: with three payloads, 3 places the position after the last record,
  // and 4 is refused. The payloads must be assigned by now, since their number is the limit.
  if (!inRange(o->posAfter, 0, static_cast<int64_t>(o->payloads.size()))) {
    return refuse("-pos-after is more than the " + std::to_string(o->payloads.size()) + " records");
  }
  // The count is not compared with -pos-after, so a position file whose two numbers disagree can
  // be made on purpose.
  if (!inRange(o->posEvents, 0, std::numeric_limits<uint32_t>::max()))
    return refuse("-pos-events does not fit in 32 bits");
  // Negative, so that main can tell "go on" from the exit statuses 0 and 2.
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  // With argc 0 there is no program name to skip, and both ends of the range are argv, which gives
  // an empty list.
  const std::vector<std::string> args(argc > 0 ? argv + 1 : argv, argv + (argc > 0 ? argc : 0));
  kvd::cli::FdSink err(2);
  Options o;
  if (const int status = parse(args, err, &o); status >= 0) return status;

  // The two casts lose nothing, as parse has refused values outside their types.
  const QueueHeader header{.version = static_cast<int32_t>(o.version),
                           .maxCount = static_cast<uint32_t>(o.maxCount),
                           .createdTime = o.createdTime,
                           .outdateTime = o.outdateTime};
  // The queue file goes first; if it fails, the position file is not touched.
  if (const kvd::Error e = kvd::testing::WriteFile(o.out, kvd::testing::QueueFile(o.payloads, header)); !e.Ok()) {
    say(err, e.Message());
    return 1;
  }
  if (!o.pos.empty()) {
    // The header block is measured from the same header that was written above, so the offset
    // follows whatever size the flags gave it. With the example header's 23 bytes and payloads "a"
    // and "bb", -pos-after 1 gives 23 + 7 = 30, where the second record starts.
    const int64_t offset = kvd::testing::RecordOffset(o.payloads, static_cast<size_t>(o.posAfter),
                                                      static_cast<int64_t>(kvd::testing::HeaderBlock(header).size()));
    if (const kvd::Error e =
            kvd::testing::WriteFile(o.pos, kvd::testing::PositionFile(offset, static_cast<uint32_t>(o.posEvents)));
        !e.Ok()) {
      // The queue file written above stays in place when only the position file fails.
      say(err, e.Message());
      return 1;
    }
  }
  return 0;
}
