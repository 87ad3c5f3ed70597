#include "kvd/pos/run.h"

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kvd/analysis/queue_backlog.h"
#include "kvd/base/atomic_file.h"
#include "kvd/base/path.h"
#include "kvd/base/str_cat.h"
#include "kvd/cli/path_resolve.h"
#include "kvd/cli/printer.h"
#include "kvd/cli/quote.h"
#include "kvd/format/queue.h"
#include "kvd/format/queue_file.h"
#include "kvd/pos/guard.h"
#include "kvd/pos/json_report.h"
#include "kvd/pos/options.h"
#include "kvd/pos/status.h"
#include "kvd/pos/text_report.h"
#include "kvd/pos/undo.h"

namespace kvd::pos {
namespace {

using cli::QuoteIfNeeded;

struct Run {
  const Options& options;
  cli::Printer& out;
  Env& env;
};

// The queue a QUEUE operand names, with its current file chosen by the backlog rule; the
// status to end with when there is none.
std::optional<int> openQueue(Run& r, const QueueOperand& operand, std::optional<Queue>* queue, Summary* s) {
  if (!r.options.pos.empty()) {
    r.out.Diagnostic(
        "-pos names the position file of one queue file; a queue's consumer keeps its own beside the file it reads");
    return statusUsage;
  }
  Result<Queue> listed = Queue::List(r.env.Files(), operand);
  const std::string name = StrCat(operand.source, ".", operand.dest, ".", operand.method);
  if (!listed.Ok()) {
    r.out.Diagnostic(
        StrCat("failed to list the queue ", QuoteIfNeeded(name), ": ", QuoteIfNeeded(listed.Err().Message())));
    return StatusOf(listed.Err());
  }
  if (listed.Value().Empty()) {
    r.out.Diagnostic(StrCat("no queue files of ", QuoteIfNeeded(name), " in ", QuoteIfNeeded(operand.directory)));
    return statusFile;
  }
  const Queue& q = queue->emplace(std::move(listed).Value());
  QueuePlace& place = s->queue.emplace();
  place.name = q.Name();
  place.directory = q.Directory();
  place.files = q.Size();
  for (size_t i = q.Size(); i-- > 0;) {
    if (!q.Files()[i].hasPosition) continue;
    place.current = i;
    place.started = true;
    break;
  }
  place.seq = std::string(q.Seq(place.current));
  s->queueFile = q.Path(place.current);
  s->positionFile = q.PositionPath(place.current);
  return std::nullopt;
}

// The backlog across the queue's files from the current one on, which are read for their
// records; files gone since the listing are no longer the queue's.
void measureBacklog(Run& r, const Queue& queue, const PositionReport& report, QueuePlace* place) {
  std::vector<BacklogFile> files;
  files.push_back(BacklogFileOf(report.check, place->started ? report.Audit() : nullptr));
  for (size_t i = place->current + 1; i < queue.Size(); ++i) {
    CheckOptions options;
    options.now = r.env.NowSeconds();
    const QueueFileCheck later = CheckQueueFile(r.env.Files(), queue.Path(i), options);
    if (later.openError.Category() == ErrorCategory::NotFound) continue;
    files.push_back(BacklogFileOf(later, nullptr));
    ++place->later;
  }
  place->backlog = ComputeBacklog(files);
}

// A target refused because it lies in another of the queue's files says why kvd-pos does
// not go there.
void refuseOtherFile(const Options& o, const QueuePlace& place, PositionReport* report) {
  PositionPlan& plan = *report->plan;
  if (plan.refusal.empty() || !o.target) return;
  const ScanResult& scan = *report->check.scan;
  const PositionAudit& audit = *report->Audit();
  const bool measured =
      report->current && (audit.kind == PositionKind::Ok || audit.kind == PositionKind::CountMismatch);
  const PositionTarget& t = *o.target;
  const int64_t before = measured ? report->current->recordsBefore : 0;
  const bool forward = (t.kind == PositionTarget::Kind::Record && t.value > scan.records + 1) ||
                       (t.kind == PositionTarget::Kind::Shift && measured && t.value > scan.records - before);
  const bool back = t.kind == PositionTarget::Kind::Shift && measured && t.value < -before;
  if ((forward && place.later > 0) || (back && place.current > 0)) {
    StrAppend(&plan.refusal,
              "; a position moves within its own file: which file the consumer reads next is its own "
              "rule's to decide");
  }
}

// The undo line, or why there is none.
void planUndo(Run& r, const Snapshot& snapshot, const PositionReport& report, Summary* s) {
  const Options& o = r.options;
  const PositionAudit& audit = *report.Audit();
  if (!snapshot.exists) {
    // A consumer that never ran had no file; putting that back is removing it, where a link
    // leads, which stays.
    const Result<std::string> made = ReplacementTarget(r.env.Files(), s->positionFile);
    s->undo = RemoveLine(made.Ok() ? made.Value() : s->positionFile);
  } else if (audit.position) {
    s->undo = UndoLine(*audit.position, report.plan->undoUnchecked, s->queueFile,
                       o.pos.empty() ? std::nullopt : std::optional<std::string>(s->positionFile));
  } else {
    s->noUndo = "none: the old file holds no position; keep a copy of it to go back";
  }
}

void addNotes(FileSystem& fs, const Snapshot& snapshot, const PositionReport& report, Summary* s) {
  const Result<FileInfo> info = fs.Stat(s->positionFile);
  if (info.Ok() && info.Value().links > 1) {
    s->notes.push_back(StrCat("the file has ", info.Value().links,
                              " names (hard links), which a replacement would part: a write is refused"));
  }
  if (snapshot.exists && !report.Audit()->position)
    s->notes.push_back("the file holds no position: a write needs -force");
  // A position written behind the consumer's current file would not move the consumer.
  if (s->queue || !OpenFQueue(s->queueFile).Ok()) return;
  const Result<Queue> queue = Queue::OfFile(fs, s->queueFile);
  if (!queue.Ok()) return;
  const Queue& q = queue.Value();
  const std::optional<size_t> at = q.Find(s->queueFile.substr(s->queueFile.rfind('/') + 1));
  for (size_t i = q.Size(); at && i-- > *at + 1;) {
    if (!q.Files()[i].hasPosition) continue;
    s->notes.push_back(StrCat("the consumer stands in ", QuoteIfNeeded(q.Path(i)),
                              ", a later file of the queue with a position file: this file's position does not "
                              "move it"));
    break;
  }
}

// What the user is told when a rename cannot replace the file.
std::string renameHint(const Error& err) {
  // A rename reports EBUSY for a target that is a mount point and EXDEV when the two names lie on
  // different file systems; other codes get no hint.
  const int code = err.SystemCode();
  if (code == EBUSY || code == EXDEV) {
    return "; the position file seems mounted on its own (a bind mount) or on another file system than its "
           "directory, where no rename can replace it: stop the consumer and change it where it is mounted from";
  }
  return "";
}

// How long a write waits for another kvd-pos writing in the same directory, which holds
// the lock for the few steps from its last reading of the file to its look after the
// rename.
constexpr std::chrono::seconds lockWait{2};
constexpr std::chrono::milliseconds lockRetry{10};

// The lock that keeps two kvd-pos from planning from the same old bytes and both writing:
// on the directory, since the position file itself is replaced and a lock file would stay
// behind. The system releases it with a process that dies.
Result<std::unique_ptr<FileLock>> lockDirectory(Env& env, const std::string& dir) {
  const auto deadline = env.MonotonicTime() + lockWait;
  for (;;) {
    Result<std::unique_ptr<FileLock>> lock = env.Files().Lock(dir);
    if (lock.Ok() || lock.Err().SystemCode() != EWOULDBLOCK || env.MonotonicTime() >= deadline) return lock;
    env.Sleep(lockRetry);
  }
}

std::string positionWords(const Position& p) {
  return StrCat("offset ", p.currentOffset, ", processed_events ", p.processedEvents);
}

// What the replaced file, kept open since its last reading, holds now.
std::string replacedWords(File& replaced) {
  if (!replaced.Seek(0, Whence::Start).Ok()) return "what cannot be read again";
  const Result<Position> position = ReadPosition(replaced);
  return position.Ok() ? positionWords(position.Value()) : "no position";
}

int writePlan(Run& r, const Snapshot& snapshot, Summary& s) {
  FileSystem& fs = r.env.Files();
  const Result<std::string> target = ReplacementTarget(fs, s.positionFile);
  const std::string dir = DirectoryOf(target.Ok() ? target.Value() : s.positionFile);
  std::optional<Result<std::unique_ptr<FileLock>>> lock;
  // Held from the last reading before the rename, to see a write in place made after it.
  std::unique_ptr<File> lastRead;
  PositionWriteChecks checks;
  checks.beforeRename = [&] {
    // Taken once the new file is whole, so that it is held for the fewest steps.
    lock = lockDirectory(r.env, dir);
    if (!lock->Ok()) return lock->Err();
    return CheckUnchanged(fs, s.positionFile, snapshot, &lastRead);
  };
  checks.afterRename = [&] { return CheckReplacedUnchanged(lastRead.get(), snapshot); };
  const Position& planned = s.report->plan->position;
  const Error err = WritePositionFile(fs, s.positionFile, planned, checks);
  s.written = err.Ok() || err.Is(errChangedBeforeRename);
  if (err.Ok()) return statusOK;
  if (lock && !lock->Ok()) {
    r.out.Diagnostic(lock->Err().SystemCode() == EWOULDBLOCK
                         ? StrCat("nothing written: another kvd-pos is writing in ", QuoteIfNeeded(dir),
                                  " and held its lock for ", lockWait.count(), "s; look again and plan anew")
                         : StrCat("failed to write the position: ", QuoteIfNeeded(err.Message())));
    return statusFile;
  }
  if (err.Is(errChangedBeforeRename)) {
    r.out.Diagnostic(StrCat("written, but a consumer is running: ", QuoteIfNeeded(s.positionFile),
                            " changed between its last reading and the rename, and the replaced file holds ",
                            replacedWords(*lastRead), ", which is lost; the file holds ", positionWords(planned),
                            ": stop the consumer, look again and plan anew"));
    return statusFile;
  }
  if (err.Is(errChangedSincePlan)) {
    r.out.Diagnostic(StrCat("nothing written: ", QuoteIfNeeded(s.positionFile),
                            " changed since the plan was made; look again and plan anew"));
  } else {
    r.out.Diagnostic(StrCat("failed to write the position: ", QuoteIfNeeded(err.Message()), renameHint(err)));
  }
  return statusFile;
}

// Prints what a summary holds in the output asked for; the JSON object only once all is
// known.
void printPosition(Run& r, const Summary& s) {
  if (!r.options.json) WritePositionText(s, r.out);
}

int finish(Run& r, const Summary& s, int status) {
  if (r.options.json) {
    r.out.Append(JSONReport(s));
    return status;
  }
  if (s.report->plan && s.report->plan->refusal.empty() && status == statusOK) {
    if (s.written) {
      r.out.Line(
          StrCat("written: ", QuoteIfNeeded(s.positionFile), " holds ", positionWords(s.report->plan->position)));
    } else if (!s.write) {
      r.out.Line("dry run: nothing written; add -write to apply");
    }
  }
  return status;
}

int plan(Run& r, const Snapshot& snapshot, Summary& s) {
  const Options& o = r.options;
  const PositionReport& report = *s.report;
  const PositionPlan& plan = *report.plan;
  if (!plan.refusal.empty()) {
    if (!o.json) WritePlanText(s, r.out);
    return finish(r, s, statusPosition);
  }
  planUndo(r, snapshot, report, &s);
  const Guard guard = CheckGuard(r.env, s.positionFile, o.idle);
  s.guardChecked = true;
  s.guard = GuardRefusal(guard, o.idle);
  s.guardWarning = GuardWarning(guard);
  s.forced = o.force && !s.guard.empty();
  addNotes(r.env.Files(), snapshot, report, &s);
  s.write = o.write;
  if (!o.json) WritePlanText(s, r.out);
  if (!o.write) return finish(r, s, statusOK);
  if (!s.guard.empty() && !o.force) {
    r.out.Diagnostic(StrCat("refusing to write ", QuoteIfNeeded(s.positionFile), ": ", QuoteIfNeeded(s.guard),
                            "; stop the consumer first (-force writes all the same)"));
    return finish(r, s, statusFile);
  }
  // A file that exists but holds no position is replaced only when told to.
  if (snapshot.exists && !report.Audit()->position && !o.force) {
    r.out.Diagnostic(StrCat("refusing to replace ", QuoteIfNeeded(s.positionFile),
                            ", which holds no position, without -force: ", QuoteIfNeeded(report.Audit()->error)));
    return finish(r, s, statusFile);
  }
  if (!s.guardWarning.empty()) {
    r.out.Diagnostic(StrCat("writing ", QuoteIfNeeded(s.positionFile), " unseen by some processes: ", s.guardWarning));
  }
  return finish(r, s, writePlan(r, snapshot, s));
}

int pos(Run& r) {
  const Options& o = r.options;
  Summary s;
  s.queueFile = o.file;
  std::optional<Queue> queue;
  // A path that names a file keeps its meaning; one that names nothing may name a queue.
  const std::optional<QueueOperand> operand =
      r.env.Files().Stat(s.queueFile).Ok() ? std::nullopt : ParseQueueOperand(s.queueFile);
  if (operand) {
    if (const std::optional<int> status = openQueue(r, *operand, &queue, &s)) return *status;
  } else if (o.pos.empty()) {
    s.positionFile = PositionFileOf(s.queueFile);
    if (s.positionFile.empty()) {
      r.out.Diagnostic(StrCat("no position file beside ", QuoteIfNeeded(s.queueFile),
                              ", whose name does not end in log: name it with -pos"));
      return statusUsage;
    }
  } else {
    s.positionFile = o.pos;
  }
  // Taken before the plan reads the file, so that any change after that shows at the rename.
  Result<Snapshot> snapshot = TakeSnapshot(r.env.Files(), s.positionFile);
  std::optional<PlanRequest> request;
  if (o.target) request = PlanRequest{*o.target, o.events, o.unchecked};
  PositionReport report = PlanPosition(r.env.Files(), s.queueFile, s.positionFile, request, r.env.NowSeconds());
  s.report = &report;
  const QueueFileCheck& check = report.check;
  if (!check.openError.Ok() || !check.headerRead) {
    const Error& err = check.openError.Ok() ? check.headerError : check.openError;
    r.out.Diagnostic(QuoteIfNeeded(err.Message()));
    return StatusOf(err);
  }
  if (queue) {
    measureBacklog(r, *queue, report, &*s.queue);
    if (report.plan) refuseOtherFile(o, *s.queue, &report);
  }
  printPosition(r, s);
  if (!request) {
    // A queue whose consumer has not started has no position to disagree.
    const bool agrees = report.Audit()->kind == PositionKind::Ok || (s.queue && !s.queue->started);
    return finish(r, s, agrees ? statusOK : statusPosition);
  }
  if (!snapshot.Ok()) {
    if (!o.json) WritePlanText(s, r.out);
    r.out.Diagnostic(StrCat("cannot read ", QuoteIfNeeded(snapshot.Err().Message())));
    return finish(r, s, statusFile);
  }
  return plan(r, snapshot.Value(), s);
}

}  // namespace

int run(std::span<const std::string> args, cli::Sink& out, cli::Sink& err, Env& env) {
  ParsedOptions parsed = ParseOptions(args, out, err);
  if (parsed.outcome == cli::ParseOutcome::Error) return statusUsage;
  if (parsed.outcome != cli::ParseOutcome::Ok) return statusOK;
  cli::Printer p(out, err, 0);
  if (Error resolved = cli::ResolvePaths({&parsed.options.file, &parsed.options.pos}, env); !resolved.Ok()) {
    p.Diagnostic(StrCat("failed to resolve path: ", QuoteIfNeeded(resolved.Message())));
    return StatusOf(resolved);
  }
  Run r{parsed.options, p, env};
  const int status = pos(r);
  if (!p.Flush()) return statusFile;
  return status;
}

}  // namespace kvd::pos
