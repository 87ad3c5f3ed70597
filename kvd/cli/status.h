// The exit statuses of kvd-check, kvd-tail and kvd-pos: one table for all, so that the same
// outcome ends each of them with the same status. kvd-dump keeps the three of its own
// contract: 0 listed, 1 a queue file that cannot be named, opened, validated or positioned
// or a listing that cannot be written, 2 an option error.
#pragma once

#include <span>

#include "kvd/base/error.h"

namespace kvd::cli {

// Done: clean, shown, planned, written or followed to its end; and after -h.
inline constexpr int statusOK = 0;
// Only torn or zero tails in the last files of their queues, which a writer may still finish.
inline constexpr int statusTail = 1;
// The command line asks for what cannot be done as it stands, from any directory and over
// any files: an unknown option, a bad value, options that exclude each other.
inline constexpr int statusUsage = 2;
// A position that disagrees with its queue file or cannot be read, or a start or a target
// refused.
inline constexpr int statusPosition = 3;
// A file or directory that cannot be found, opened, read or written (a working directory
// to make a path absolute against included), damage, or a write refused for what stands
// in its way.
inline constexpr int statusFile = 4;

// What a shell reports for a command a signal ended, 130 for SIGINT and 143 for SIGTERM:
// kvd-tail returns it, the others end by the signal itself once their files are cleaned up.
inline constexpr int StatusOfSignal(int signal) { return 128 + signal; }

// The status a failure ends a command with when the error alone decides it: a usage error
// is the command line's, damage, a missing file and a failed system call are the files'.
int StatusOf(const Error& err);

// The table the usage texts and the manual pages are written from, checked against them by
// the tests: each status and which commands end with it.
struct ExitStatus {
  // StatusOfSignal(0) stands for 128+N.
  int status;
  bool check;
  bool tail;
  bool pos;
};
std::span<const ExitStatus> ExitStatuses();

}  // namespace kvd::cli
