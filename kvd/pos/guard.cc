#include "kvd/pos/guard.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include "kvd/base/read_full.h"
#include "kvd/base/str_cat.h"
#include "kvd/cli/duration.h"
#include "kvd/cli/quote.h"

namespace kvd::pos {
namespace {

// A position file is 12 bytes; a file larger than this is compared by its first bytes and
// its size, so that a hostile one costs no memory.
constexpr size_t snapshotBound = 64 * 1024;

Result<Snapshot> readSnapshot(File& file) {
  const Result<int64_t> size = file.Size();
  if (!size.Ok()) return size.Err();
  Snapshot snapshot{true, size.Value(), std::string(snapshotBound, '\0')};
  const ReadOutcome read = ReadFull(file, std::span(reinterpret_cast<uint8_t*>(snapshot.bytes.data()), snapshotBound));
  if (!read.err.Ok() && !read.err.Is(errEOF) && !read.err.Is(errUnexpectedEOF)) return read.err;
  snapshot.bytes.resize(read.n);
  return snapshot;
}

bool same(const Snapshot& a, const Snapshot& b) {
  return a.exists == b.exists && a.size == b.size && a.bytes == b.bytes;
}

// "could not look into 2 processes of alice, who owns the file, and 12 of root: run as
// root to see them", the owner's first when they are hidden; before those, that other
// users' processes were not even listed, when they were not.
std::string hiddenText(const Guard& guard) {
  std::vector<FileOpeners::Hidden> hidden = guard.hidden;
  std::stable_partition(hidden.begin(), hidden.end(),
                        [&guard](const FileOpeners::Hidden& h) { return h.user == guard.owner; });
  const bool ownerFirst = guard.OwnerHidden() && !guard.unlisted;
  std::string text;
  if (guard.unlisted) {
    StrAppend(&text, "could not list other users' processes, which /proc hides (hidepid)",
              guard.owner != guard.viewer ? ", the file's owner's among them" : "");
  }
  if (!hidden.empty()) StrAppend(&text, text.empty() ? "" : ", and ", "could not look into ");
  for (size_t i = 0; i < hidden.size(); ++i) {
    const FileOpeners::Hidden& h = hidden[i];
    const std::string user = h.name.empty() ? StrCat("uid ", h.user) : cli::QuoteIfNeeded(h.name);
    if (i == 0) {
      StrAppend(&text, h.processes, h.processes == 1 ? " process of " : " processes of ", user);
      if (ownerFirst) StrAppend(&text, ", who owns the file");
    } else {
      StrAppend(&text, i + 1 < hidden.size() ? ", " : ownerFirst ? ", and " : " and ", h.processes, " of ", user);
    }
  }
  // Root is kept out only when it lacks the capability that lets it look into anyone's.
  StrAppend(&text, guard.viewer == 0 ? ": run with CAP_SYS_PTRACE to see them" : ": run as root to see them");
  return text;
}

}  // namespace

const Error errChangedSincePlan = Error::New(ErrorCategory::Data, "changed since the plan was made");
const Error errChangedBeforeRename = Error::New(ErrorCategory::Data, "changed between its last reading and the rename");

Guard CheckGuard(Env& env, const std::string& path, std::chrono::nanoseconds idle) {
  Guard guard;
  FileSystem& fs = env.Files();
  const Result<FileInfo> info = fs.Stat(path);
  if (!info.Ok()) {
    if (info.Err().SystemCode() != ENOENT) guard.err = info.Err();
    return guard;
  }
  guard.owner = info.Value().owner;
  Result<FileOpeners> openers = fs.Openers(path);
  if (openers.Ok()) {
    guard.openers = std::move(openers.Value().pids);
    guard.hidden = std::move(openers.Value().hidden);
    guard.viewer = openers.Value().viewer;
    guard.unlisted = openers.Value().unlisted;
  } else {
    guard.err = openers.Err();
  }
  const auto age = std::chrono::nanoseconds(env.NowSeconds() * int64_t{1000000000} - info.Value().modifiedTime);
  // A time ahead of the clock is as recent as can be.
  if (idle > std::chrono::nanoseconds(0) && age < idle) guard.changedAgo = std::max(age, std::chrono::nanoseconds(0));
  return guard;
}

std::string GuardRefusal(const Guard& guard, std::chrono::nanoseconds idle) {
  std::string why;
  const auto add = [&why](std::string_view part) { StrAppend(&why, why.empty() ? "" : "; ", part); };
  if (!guard.openers.empty()) {
    std::string pids;
    for (const int64_t pid : guard.openers) StrAppend(&pids, pids.empty() ? "" : ", ", pid);
    add(StrCat("held open by process", guard.openers.size() == 1 ? " " : "es ", pids));
  }
  if (guard.changedAgo) {
    // The wall clock is read in whole seconds, so less than a second is all that is known.
    const std::string ago =
        *guard.changedAgo < std::chrono::seconds(1) ? "less than 1s" : cli::DurationText(*guard.changedAgo);
    add(StrCat("changed ", ago, " ago, less than -idle ", cli::DurationText(idle)));
  }
  if (guard.OwnerHidden()) add(hiddenText(guard));
  if (!guard.err.Ok()) add(StrCat("cannot look for processes holding it: ", guard.err.Message()));
  return why;
}

std::string GuardWarning(const Guard& guard) {
  return (guard.hidden.empty() && !guard.unlisted) || guard.OwnerHidden() ? "" : hiddenText(guard);
}

bool Guard::OwnerHidden() const {
  return owner != viewer && (unlisted || std::any_of(hidden.begin(), hidden.end(),
                                                     [this](const FileOpeners::Hidden& h) { return h.user == owner; }));
}

Result<Snapshot> TakeSnapshot(FileSystem& fs, const std::string& path, std::unique_ptr<File>* kept) {
  Result<std::unique_ptr<File>> opened = fs.OpenRegular(path);
  if (!opened.Ok()) {
    if (opened.Err().SystemCode() == ENOENT) return Snapshot{};
    return opened.Err();
  }
  Result<Snapshot> snapshot = readSnapshot(*opened.Value());
  if (snapshot.Ok() && kept != nullptr) *kept = std::move(opened).Value();
  return snapshot;
}

Error CheckUnchanged(FileSystem& fs, const std::string& path, const Snapshot& before, std::unique_ptr<File>* kept) {
  const Result<Snapshot> now = TakeSnapshot(fs, path, kept);
  if (!now.Ok()) return Error::Wrap(StrCat(path, " could not be read again"), now.Err());
  return same(now.Value(), before) ? Error() : errChangedSincePlan;
}

Error CheckReplacedUnchanged(File* replaced, const Snapshot& before) {
  if (replaced == nullptr) return Error();
  if (Result<int64_t> start = replaced->Seek(0, Whence::Start); !start.Ok()) return start.Err();
  const Result<Snapshot> now = readSnapshot(*replaced);
  if (!now.Ok()) return Error::Wrap("the replaced file could not be read again", now.Err());
  return same(now.Value(), before) ? Error() : errChangedBeforeRename;
}

}  // namespace kvd::pos
