// kvd-pos's exit statuses.
#pragma once

namespace kvd::pos {

// Shown (a position that agrees with the queue file), planned or written.
inline constexpr int statusOK = 0;
inline constexpr int statusUsage = 2;
// The position disagrees with the queue file, or the target is refused.
inline constexpr int statusPosition = 3;
// A file that cannot be read or written, a consumer that may be running, a change to the
// position file while the plan was being written, another kvd-pos writing beside it.
inline constexpr int statusFile = 4;

}  // namespace kvd::pos
