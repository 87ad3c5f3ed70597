// The options of kvd-pos.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kvd/analysis/position_plan.h"
#include "kvd/cli/flags.h"
#include "kvd/cli/sink.h"

namespace kvd::pos {

// How long a position file must have stood unchanged before it is replaced, unless told.
inline constexpr std::chrono::seconds defaultIdle{10};

struct Options {
  // As given; made absolute by the run.
  std::string file;
  // The position file as given; empty for the queue file's ".pos" sibling.
  std::string pos;
  // Where to move the position; none to show it.
  std::optional<PositionTarget> target;
  std::optional<uint32_t> events;
  bool unchecked = false;
  bool write = false;
  bool json = false;
  bool force = false;
  std::chrono::nanoseconds idle = defaultIdle;
};

struct ParsedOptions {
  cli::ParseOutcome outcome = cli::ParseOutcome::Ok;
  Options options;
};

// Parses the arguments (program name already removed): options and exactly one QUEUEFILE,
// in any order. On help or --version, writes them to `out`; on an error, its one line to
// `diagnostics`.
ParsedOptions ParseOptions(std::span<const std::string> args, cli::Sink& out, cli::Sink& diagnostics);

// The options kvd-pos declares, for completion.
cli::OptionTable OptionTable();

// WHERE as -set takes it: "start", "end", "record:N" (N from 1), "offset:O", "+K" or "-K"
// (K from 1), the numbers as the reports print them or in the flag syntax. An offset may be
// negative, for -unchecked to restore one.
std::optional<PositionTarget> ParseTarget(std::string_view text);

}  // namespace kvd::pos
