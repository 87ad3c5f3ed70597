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

// Parses the arguments (program name already removed): options, then exactly one
// QUEUEFILE. On help, writes the usage text to `diagnostics`; on an error, its message and
// the usage.
ParsedOptions ParseOptions(std::span<const std::string> args, cli::Sink& diagnostics);

// WHERE as -set takes it: "start", "end", "record:N" (N from 1), "offset:O", "+K" or "-K"
// (K from 1). An offset may be negative, for -unchecked to restore one.
std::optional<PositionTarget> ParseTarget(std::string_view text);

}  // namespace kvd::pos
