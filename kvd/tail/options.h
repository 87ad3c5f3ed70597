// The options of kvd-tail.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kvd/base/env.h"
#include "kvd/cli/flags.h"
#include "kvd/cli/sink.h"

namespace kvd::tail {

// Where the output starts: one of these, the last ten records when none is given.
struct Start {
  enum class Kind {
    // The last `count` intact records of the first run (none: at its end).
    Last,
    // From record `count`, numbered from 1.
    From,
    // From the offset stored in the position file `pos`; with none given, in the
    // consumer's own position file: a FILE's beside it, a queue's current one.
    Position,
    // From byte offset `count`, a record boundary.
    Offset,
  };
  Kind kind = Kind::Last;
  int64_t count = 10;
  std::string pos;
};

enum class Output {
  // Each record as kvd-dump lists it.
  Listing,
  JSONLines,
  // The payload bytes alone, each followed by a newline.
  Raw,
};

// What the follower takes of the options, handed to it as it stands.
struct Following {
  bool follow = false;
  // Stop after this many records; none without.
  std::optional<int64_t> count;
  // Look for changes this often instead of being told of them.
  std::optional<std::chrono::nanoseconds> poll;
  // Stop following once this process has ended.
  std::optional<int64_t> pid;

  // The watch these ask for; without -poll, the interval is the one a watch falls back to
  // when it cannot be told of changes. The follower adds the descriptor of its output.
  WatchOptions Watch() const {
    WatchOptions w;
    w.poll = poll.has_value();
    w.pollInterval = poll.value_or(w.pollInterval);
    w.process = pid.value_or(0);
    return w;
  }
};

struct Options {
  // As given, made absolute by the run: one FILE or QUEUE (DIR/source.dest.method), or
  // several files of one queue.
  std::vector<std::string> files;
  Start start;
  Following following;
  Output output = Output::Listing;
  bool pretty = true;
};

struct ParsedOptions {
  cli::ParseOutcome outcome = cli::ParseOutcome::Ok;
  Options options;
};

// Parses the arguments (program name already removed): options and one or more FILE or
// QUEUE operands, in any order. On help or --version, writes them to `out`; on an error,
// its one line to `diagnostics`.
ParsedOptions ParseOptions(std::span<const std::string> args, cli::Sink& out, cli::Sink& diagnostics);

// The options kvd-tail declares, for completion.
cli::OptionTable OptionTable();

}  // namespace kvd::tail
