// kvd-tail's exit statuses, in one place for the run and the follower.
#pragma once

namespace kvd::tail {

inline constexpr int statusOK = 0;
inline constexpr int statusUsage = 2;
// A start that is no record boundary of the first run, or a position file that cannot be
// read.
inline constexpr int statusStart = 3;
// A file that cannot be opened or read, a header that cannot be read or fails validation,
// damage; and output that cannot be written for any reason but its reader going away.
inline constexpr int statusFile = 4;

// What a shell reports for a command that a signal stopped: 130 for SIGINT, 143 for
// SIGTERM.
inline constexpr int StatusOfSignal(int signal) { return 128 + signal; }

}  // namespace kvd::tail
