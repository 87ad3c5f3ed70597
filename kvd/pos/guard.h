// What stands between a plan and its writing: a consumer that may still be running, and a
// position file that changed after the plan was made.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kvd/base/env.h"
#include "kvd/base/error.h"
#include "kvd/base/file_system.h"
#include "kvd/base/result.h"

namespace kvd::pos {

// Signs of a running consumer. A consumer that writes its position in place would overwrite
// the change; one that holds the old file open keeps committing to it after the rename, and
// replays from the change at its next start.
struct Guard {
  // The processes that have the position file open or mapped.
  std::vector<int64_t> openers;
  // The processes that could not be looked into, by user, any of which may hold the file.
  std::vector<FileOpeners::Hidden> hidden;
  // Other users' processes were not even listed.
  bool unlisted = false;
  // The user the processes were looked at as, and the file's owner. When the owner's
  // processes are among those hidden, or may be among those unlisted, the likeliest
  // consumer may be running unseen, and the guard refuses; others hidden only draw a
  // warning.
  uint32_t viewer = 0;
  uint32_t owner = 0;
  // How long ago the file last changed, when that is less than the idle time asked for.
  std::optional<std::chrono::nanoseconds> changedAgo;
  // Why the processes could not be looked at; the guard then refuses too.
  Error err;
  bool Clear() const { return openers.empty() && !changedAgo && err.Ok() && !OwnerHidden(); }
  bool OwnerHidden() const;
};

// Looks at the position file `path` through `env`: the processes holding it and those it
// could not look into (none for a missing file), and its modification time against the
// wall clock.
Guard CheckGuard(Env& env, const std::string& path, std::chrono::nanoseconds idle);

// Why the guard refuses, in a few words: "held open by process 12", "changed 3s ago, less
// than -idle 10s", "could not look into 2 processes of alice, who owns the file: run as
// root to see them"; empty when it does not.
std::string GuardRefusal(const Guard& guard, std::chrono::nanoseconds idle);

// What the guard could not see though it lets a write go by it: "could not look into 3
// processes of root: run as root to see them"; empty when it saw every process, or
// refuses for those it did not.
std::string GuardWarning(const Guard& guard);

// A position file as the plan found it, to see whether it changed before the rename.
struct Snapshot {
  bool exists = false;
  int64_t size = 0;
  // Its first bytes, all of those of any position file.
  std::string bytes;
};

// Reads the position file `path`, a regular file, whole up to a bound beyond any position
// file's size; a missing file is a snapshot of its own. With `kept`, the file stays open
// there, to be read again whatever its name comes to name.
Result<Snapshot> TakeSnapshot(FileSystem& fs, const std::string& path, std::unique_ptr<File>* kept = nullptr);

// Whether the file still is as `before` found it: errChangedSincePlan when not. With
// `kept`, the file read stays open there.
Error CheckUnchanged(FileSystem& fs, const std::string& path, const Snapshot& before,
                     std::unique_ptr<File>* kept = nullptr);

// Whether the file CheckUnchanged kept open, replaced since, still is as `before` found it:
// a consumer that wrote it in place meanwhile wrote to the file that no longer has the
// name. errChangedBeforeRename when not; nothing for no file.
Error CheckReplacedUnchanged(File* replaced, const Snapshot& before);

// The errors CheckUnchanged and CheckReplacedUnchanged return, for Error::Is.
extern const Error errChangedSincePlan;
extern const Error errChangedBeforeRename;

}  // namespace kvd::pos
