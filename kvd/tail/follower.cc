#include "kvd/tail/follower.h"

#include <algorithm>
#include <utility>

#include "kvd/analysis/queue_backlog.h"
#include "kvd/base/str_cat.h"
#include "kvd/cli/quote.h"
#include "kvd/tail/next_file.h"
#include "kvd/tail/status.h"

namespace kvd::tail {
namespace {

using std::chrono::nanoseconds;
using Status = RecordCursor::Status;

// Waits for notifications last as long as nothing changes; the watch takes a year for that.
constexpr nanoseconds forever = std::chrono::hours(24 * 365);
// How often a watch that cannot be notified looks, unless -poll says otherwise: its own
// default, which Following::Watch leaves as it is.
constexpr nanoseconds fallbackInterval = WatchOptions().pollInterval;
// How long the file followed is still read once the next file holds its first whole
// record: a writer that made the next file ahead of time may still be finishing this one.
// Writes to the next file wake no watch on this one, so it is looked at as often until then.
constexpr nanoseconds moveOnGrace = std::chrono::seconds(1);

std::string quoted(std::string_view text) { return cli::QuoteIfNeeded(text); }

// The largest unit that states the duration exactly, as -poll takes it.
std::string durationText(nanoseconds d) {
  const int64_t n = d.count();
  if (n % 1000000000 == 0) return StrCat(n / 1000000000, "s");
  if (n % 1000000 == 0) return StrCat(n / 1000000, "ms");
  if (n % 1000 == 0) return StrCat(n / 1000, "us");
  return StrCat(n, "ns");
}

}  // namespace

Follower::Follower(Env& env, cli::Printer& printer, RecordOutput& output, FollowOptions options)
    : env_(env), printer_(printer), output_(output), options_(std::move(options)) {}

int Follower::Run(const std::string& path, OpenedFile opened, const StartPoint& start) {
  path_ = path;
  if (options_.count && *options_.count == 0) return statusOK;
  begin(std::move(opened), start);
  return follow();
}

int Follower::RunQueue(const std::vector<std::string>& paths, OpenedFile opened, const StartPoint& start) {
  countAcross_ = true;
  path_ = paths.front();
  if (options_.count && *options_.count == 0) return statusOK;
  begin(std::move(opened), start);
  // No grace here: the writer is known to have moved on from each of these files, and a
  // long backlog must not keep the newest file waiting.
  for (size_t i = 1; i < paths.size() && !ended(); ++i) {
    readFinished();
    if (!ended()) openNext(paths[i]);
  }
  if (ended()) return *ending_;
  return follow();
}

void Follower::readFinished() {
  if (!cursor_) return;
  cursor_->Finish();
  pump();
  if (ended()) return;
  tellEnd(true);
  if (!ended()) close();
}

// The file of a queue read next: a file gone since the queue was listed was done with,
// and one whose header is not whole can only be followed.
void Follower::openNext(const std::string& path) {
  path_ = path;
  OpenedFile o = OpenQueueFile(env_.Files(), path_, env_.NowSeconds());
  if (o.state == OpenedFile::State::Ready || (options_.follow && o.state == OpenedFile::State::Unfinished)) {
    const StartPoint first{o.dataStart, 1, skip_};
    return begin(std::move(o), first);
  }
  if (o.state == OpenedFile::State::Failed || o.state == OpenedFile::State::Unfinished) fail(quoted(o.err.Message()));
}

void Follower::failDamaged() {
  const Break& b = cursor_->Stop();
  fail(StrCat(quoted(path_), ": damaged at offset ", b.offset, ", record #", b.record, ": expected ", b.expected,
              ", found ", quoted(b.found), " (see kvd-check ", quoted(path_), ")"));
}

void Follower::tellEnd(bool movedOn) {
  if (stop_ == Status::Damaged) return failDamaged();
  const Break& b = cursor_->Stop();
  if (movedOn && (stop_ == Status::TornTail || stop_ == Status::ZeroTail)) {
    printer_.Diagnostic(StrCat("warning: ", quoted(path_), ": ", AbandonedTailWords(b)));
  } else if (stop_ == Status::TornTail) {
    printer_.Diagnostic(StrCat("warning: ", quoted(path_), ": the torn record #", b.record, " at offset ", b.offset,
                               " is abandoned, ", b.skippedBytes, " bytes of it there (expected ", b.expected,
                               ", found ", b.found, ")"));
  }
}

int Follower::follow() {
  pump();
  if (!options_.follow) end(statusOK);
  if (!ended()) makeWatch();
  while (!ended()) {
    lookAndPump();
    if (ended()) break;
    // What the process wrote before it ended has just been read; its zeros are no space
    // for more.
    if (processEnded_) {
      if (cursor_) {
        cursor_->Finish();
        pump();
      }
      end(statusOK);
      break;
    }
    wait();
  }
  return *ending_;
}

void Follower::begin(OpenedFile opened, const StartPoint& start) {
  if (opened.state != OpenedFile::State::Ready) {
    if (opened.state == OpenedFile::State::Missing) {
      absence_ = Absence::NotYet;
      note(StrCat(quoted(path_), " is not there yet: waiting for it"));
    }
    return;
  }
  file_ = std::move(opened.file);
  device_ = opened.device;
  inode_ = opened.inode;
  cursor_.emplace(*file_, start.offset, start.number, opened.size, options_.readBuffer);
  // Read once, the file is taken as it stands, as kvd-check takes it.
  if (!options_.follow) cursor_->Finish();
  skip_ = start.skip;
}

void Follower::pump() {
  if (!cursor_ || ended()) return;
  RecordRef record;
  for (;;) {
    const Status status = cursor_->Next(&record);
    if (status != Status::Record) {
      stop_ = status;
      return judgeStop(status);
    }
    stop_.reset();
    if (skip_ > 0) {
      --skip_;
      continue;
    }
    if (!output_.Write(path_, record)) return end(statusOK);
    ++shown_;
    if (options_.count && shown_ >= *options_.count) return end(statusOK);
    // Checked after each record, so that a stop comes between records, never inside one.
    if (const int signal = env_.StopSignal(); signal != 0) return end(StatusOfSignal(signal));
  }
}

void Follower::judgeStop(Status status) {
  const Break& b = cursor_->Stop();
  switch (status) {
    case Status::Record:
    case Status::End:
    case Status::TornTail:
    case Status::ZeroTail:
      return;
    case Status::Damaged:
      // More bytes may yet make a record of what looks damaged now; a follower waits for them.
      if (options_.follow && !cursor_->Settled()) return;
      return failDamaged();
    case Status::ReadError:
      // The file ended before the size it had: cut back since, which the next look sees.
      if (options_.follow && b.err.Is(errUnexpectedEOF)) return;
      return fail(StrCat(quoted(path_), ": read error at offset ", b.offset, ", record #", b.record, ": ",
                         quoted(b.err.Message())));
  }
}

void Follower::lookAndPump() {
  while (!ended()) {
    const bool changed = look();
    pump();
    if (!changed) return;
  }
}

bool Follower::look() {
  if (ended()) return false;
  if (listNames_ || polling() || watch_->NamesChanged()) {
    listNames_ = false;
    noteNext(NextQueueFile(env_.Files(), path_));
  }
  lookAtLeftBehind();
  if (next_ != nullptr && timeToMoveOn()) {
    moveOn(next_->path);
    return true;
  }
  return file_ != nullptr ? lookAtOpenFile() : tryOpen();
}

void Follower::noteNext(std::optional<std::string> next) {
  if (!next) return next_.reset();
  if (next_ != nullptr && next_->path == *next) return;
  next_ = std::make_unique<NextFile>();
  next_->path = std::move(*next);
}

bool Follower::timeToMoveOn() {
  // Nothing more is read from a file that is gone, or from a writer that has ended.
  if (file_ == nullptr || processEnded_ || !stillNamed()) return true;
  if (!next_->readySince) {
    if (!nextHasARecord()) return false;
    next_->readySince = env_.MonotonicTime();
    // Its file is opened again to be followed.
    next_->cursor.reset();
    next_->file.reset();
  }
  return env_.MonotonicTime() - *next_->readySince >= moveOnGrace;
}

// A next file whose header or first record can never be read is moved on to as well, for
// the failure to be told there.
bool Follower::nextHasARecord() {
  NextFile& next = *next_;
  if (next.file == nullptr) {
    OpenedFile o = OpenQueueFile(env_.Files(), next.path, env_.NowSeconds());
    if (o.state == OpenedFile::State::Failed) return true;
    if (o.state != OpenedFile::State::Ready) return false;
    next.file = std::move(o.file);
    next.cursor.emplace(*next.file, o.dataStart, 1, o.size, options_.readBuffer);
  } else {
    const Result<int64_t> size = next.file->Size();
    if (!size.Ok()) return true;
    // A file cut back is read again from its first record once followed.
    if (size.Value() < next.cursor->Offset()) return true;
    next.cursor->Resume(size.Value());
  }
  RecordRef record;
  return next.cursor->Next(&record) == Status::Record || next.cursor->Settled();
}

// Whether the name still stands for the file being read.
bool Follower::stillNamed() {
  const Result<FileInfo> named = env_.Files().Stat(path_);
  if (!named.Ok()) return named.Err().Category() != ErrorCategory::NotFound;
  return named.Value().device == device_ && named.Value().inode == inode_;
}

void Follower::lookAtLeftBehind() {
  if (!left_) return;
  const Result<FileInfo> named = env_.Files().Stat(left_->path);
  if (!named.Ok()) {
    if (named.Err().Category() == ErrorCategory::NotFound) left_.reset();
    return;
  }
  if (named.Value().device != left_->device || named.Value().inode != left_->inode) return left_.reset();
  const int64_t size = named.Value().size;
  if (size > left_->size) {
    printer_.Diagnostic(StrCat("warning: ", quoted(left_->path), ": ", size - left_->size, " bytes from offset ",
                               left_->size, " were written after the queue moved on from it and are not shown"));
  }
  left_->size = size;
}

bool Follower::lookAtOpenFile() {
  const Result<FileInfo> named = env_.Files().Stat(path_);
  if (!named.Ok() && named.Err().Category() == ErrorCategory::NotFound) {
    leave(false);
    if (ended()) return false;
    note(StrCat(quoted(path_), " was removed: waiting for it to come back"));
    absence_ = Absence::Removed;
    return true;
  }
  // A name that cannot be looked at for another reason is no news about the file.
  if (named.Ok() && (named.Value().device != device_ || named.Value().inode != inode_)) {
    leave(false);
    if (ended()) return false;
    note(StrCat(quoted(path_), " was replaced: following the new file from its first record"));
    tryOpen();
    return true;
  }
  const Result<int64_t> size = file_->Size();
  if (!size.Ok()) {
    fail(quoted(size.Err().Message()));
    return false;
  }
  if (size.Value() < cursor_->Offset()) {
    note(StrCat(quoted(path_), " shrank to ", size.Value(), " bytes, below offset ", cursor_->Offset(),
                " where reading stood: reading it again from its first record"));
    close();
    tryOpen();
    return true;
  }
  cursor_->Resume(size.Value());
  return false;
}

bool Follower::tryOpen() {
  OpenedFile o = OpenQueueFile(env_.Files(), path_, env_.NowSeconds());
  switch (o.state) {
    case OpenedFile::State::Ready:
      break;
    case OpenedFile::State::Missing:
    case OpenedFile::State::Unfinished:
      // A writer that has just made the file will write its header; a name that comes back
      // wakes the watch.
      return false;
    case OpenedFile::State::Invalid:
    case OpenedFile::State::Failed:
      fail(quoted(o.err.Message()));
      return false;
  }
  if (absence_ != Absence::None) {
    note(StrCat(quoted(path_), absence_ == Absence::Removed ? " is back" : " has appeared",
                ": following it from its first record"));
    absence_ = Absence::None;
  }
  close();
  file_ = std::move(o.file);
  device_ = o.device;
  inode_ = o.inode;
  cursor_.emplace(*file_, o.dataStart, 1, o.size, options_.readBuffer);
  stop_.reset();
  if (!countAcross_) skip_ = 0;
  return true;
}

void Follower::moveOn(const std::string& nextPath) {
  // The path goes with next_.
  const std::string next = nextPath;
  next_.reset();
  left_.reset();
  if (file_ != nullptr) {
    LeftBehind left{path_, device_, inode_, 0};
    leave(true);
    if (ended()) return;
    left.size = leftAt_;
    left_ = std::move(left);
  }
  note(StrCat("the queue moved on from ", quoted(path_), " to ", quoted(next), ": following it from its first record"));
  path_ = next;
  absence_ = Absence::None;
  if (!countAcross_) skip_ = 0;
  listNames_ = true;
  if (makeWatch()) tryOpen();
}

void Follower::leave(bool movedOn) {
  // Whatever was written to the file before it was left is still shown, unless it has been
  // cut back meanwhile.
  const Result<int64_t> size = file_->Size();
  const bool readOn = size.Ok() && size.Value() >= cursor_->Offset();
  leftAt_ = size.Ok() ? size.Value() : cursor_->Offset();
  if (readOn) {
    cursor_->Resume(size.Value());
    // Nothing more is written to a file left behind: its zeros are no space for more.
    cursor_->Finish();
    pump();
    if (ended()) return;
  }
  // Nothing more will come to make a record of what it ends with.
  if (readOn) tellEnd(movedOn);
  if (!ended()) close();
}

void Follower::close() {
  // The cursor reads through the file, so it goes first.
  cursor_.reset();
  file_.reset();
  stop_.reset();
}

void Follower::wait() {
  // Nothing shown may sit in a buffer while the command waits.
  if (!printer_.Flush()) return end(statusOK);
  nanoseconds timeout = polling() ? options_.poll.value_or(fallbackInterval) : forever;
  if (next_ != nullptr) {
    const nanoseconds left = next_->readySince ? *next_->readySince + moveOnGrace - env_.MonotonicTime() : moveOnGrace;
    timeout = std::min(timeout, std::max(left, nanoseconds(0)));
  }
  (void)watch_->Wait(timeout);
  tellFallback();
  if (const int signal = env_.StopSignal(); signal != 0) return end(StatusOfSignal(signal));
  if (watch_->OutputClosed()) return end(statusOK);
  if (watch_->ProcessEnded()) {
    processEnded_ = true;
    // What the process wrote last may include the next file.
    listNames_ = true;
  }
}

bool Follower::makeWatch() {
  WatchOptions w = options_.Watch();
  w.output = options_.outputFd;
  Result<std::unique_ptr<Watch>> made = env_.WatchFile(path_, w);
  if (!made.Ok()) {
    fail(StrCat("cannot follow ", quoted(path_), ": ", quoted(made.Err().Message())));
    return false;
  }
  watch_ = std::move(made).Value();
  tellFallback();
  return true;
}

void Follower::tellFallback() {
  if (fallbackTold_ || options_.poll || watch_->Fallback().Ok()) return;
  fallbackTold_ = true;
  note(StrCat(quoted(watch_->Fallback().Message()), ": looking for changes every ", durationText(fallbackInterval)));
}

bool Follower::polling() const { return options_.poll.has_value() || !watch_->Fallback().Ok(); }

void Follower::end(int status) {
  if (ended()) return;
  // A reader that has gone wanted no more: that is success, and nothing is said.
  if (!printer_.Flush()) status = printer_.Closed() ? statusOK : statusFile;
  ending_ = status;
}

void Follower::fail(const std::string& message) {
  printer_.Diagnostic(message);
  end(statusFile);
}

void Follower::note(const std::string& text) { printer_.Diagnostic(StrCat("note: ", text)); }

}  // namespace kvd::tail
