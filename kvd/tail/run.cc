#include "kvd/tail/run.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kvd/analysis/queue_backlog.h"

#include "kvd/base/str_cat.h"
#include "kvd/cli/path_resolve.h"
#include "kvd/cli/printer.h"
#include "kvd/cli/quote.h"
#include "kvd/format/queue.h"
#include "kvd/format/queue_file.h"
#include "kvd/format/queue_order.h"
#include "kvd/format/record_cursor.h"
#include "kvd/tail/follower.h"
#include "kvd/tail/open_file.h"
#include "kvd/tail/options.h"
#include "kvd/tail/output.h"
#include "kvd/tail/start.h"
#include "kvd/tail/status.h"

namespace kvd::tail {
namespace {

using cli::QuoteIfNeeded;

FollowOptions followOptions(const Options& o, const IO& io) { return {o.following, io.outputFd, io.readBuffer}; }

// Only a start counted in records can wait for a file that is not there yet: an offset
// means something only in the file it was taken from.
bool mayWaitFor(const Options& o, const OpenedFile& opened) {
  const bool counted = o.start.kind == Start::Kind::Last || o.start.kind == Start::Kind::From;
  const bool notYet = opened.state == OpenedFile::State::Missing || opened.state == OpenedFile::State::Unfinished;
  return o.following.follow && counted && notYet;
}

// What went wrong before the reading began: the message, its names quoted, and the status.
struct Refusal {
  std::string message;
  int status = statusFile;
};

Refusal refuseStart(const Error& err) {
  // A start refused is the position's outcome, not the command line's; the messages that
  // FindStart makes for it quote their names themselves.
  const bool startErr = err.Category() == ErrorCategory::Usage;
  return {startErr ? err.Message() : QuoteIfNeeded(err.Message()), startErr ? statusPosition : StatusOf(err)};
}

int tailFile(const Options& o, const std::string& path, Start start, cli::Printer& p, Env& env, const IO& io) {
  if (start.kind == Start::Kind::Position && start.pos.empty()) {
    start.pos = PositionFileOf(path);
    if (start.pos.empty()) {
      p.Diagnostic(StrCat("-pos without a position file: ", QuoteIfNeeded(path),
                          " has none beside it, its name not ending in log"));
      return statusUsage;
    }
  }
  OpenedFile opened = OpenQueueFile(env.Files(), path, env.NowSeconds());
  StartPoint point;
  if (opened.state == OpenedFile::State::Ready) {
    Result<StartPoint> found = FindStart(*opened.file, opened.dataStart, opened.size, start, env.Files());
    if (!found.Ok()) {
      const Refusal r = refuseStart(found.Err());
      p.Diagnostic(r.message);
      return r.status;
    }
    point = found.Value();
  } else if (!mayWaitFor(o, opened)) {
    p.Diagnostic(QuoteIfNeeded(opened.err.Message()));
    return StatusOf(opened.err);
  }
  RecordOutput output(p, o.output, o.pretty);
  Follower follower(env, p, output, followOptions(o, io));
  return follower.Run(path, std::move(opened), point);
}

// The files of one queue that the operands stand for, in the queue's order.
struct QueueFiles {
  std::vector<std::string> paths;
  // Whether each has a position file; filled only for a start at the consumer's position.
  std::vector<bool> hasPosition;
};

// The queue that `path` stands for: a path that names something keeps its meaning as a
// FILE, whatever it looks like, and so does a queue with no file, which is told or waited
// for as a FILE that is not there.
std::optional<Queue> queueNamed(FileSystem& fs, const std::string& path) {
  if (fs.Stat(path).Err().Category() != ErrorCategory::NotFound) return std::nullopt;
  const std::optional<QueueOperand> operand = ParseQueueOperand(path);
  if (!operand) return std::nullopt;
  Result<Queue> listed = Queue::List(fs, *operand);
  if (!listed.Ok() || listed.Value().Empty()) return std::nullopt;
  return std::move(listed).Value();
}

std::variant<QueueFiles, Refusal> queueFiles(const Queue& q) {
  QueueFiles files;
  files.paths.reserve(q.Size());
  for (size_t i = 0; i < q.Size(); ++i) {
    files.paths.push_back(q.Path(i));
    files.hasPosition.push_back(q.Files()[i].hasPosition);
  }
  return files;
}

// Several FILEs, as a shell's pattern gives them: the files of one queue, in its order
// whatever order they came in.
std::variant<QueueFiles, Refusal> givenFiles(FileSystem& fs, std::vector<std::string> paths, bool positions) {
  const auto nameOf = [](const std::string& path) { return std::string_view(path).substr(path.rfind('/') + 1); };
  const auto dirOf = [](const std::string& path) { return std::string_view(path).substr(0, path.rfind('/')); };
  for (const std::string& path : paths) {
    if (!OpenFQueue(path).Ok()) {
      return Refusal{
          StrCat("several FILEs are read as one queue's files, and ", QuoteIfNeeded(path), " is no queue file name"),
          statusUsage};
    }
    if (dirOf(path) != dirOf(paths.front()) || !SameQueue(nameOf(path), nameOf(paths.front()))) {
      return Refusal{StrCat(QuoteIfNeeded(paths.front()), " and ", QuoteIfNeeded(path),
                            " are files of different queues: give the files of one queue"),
                     statusUsage};
    }
  }
  std::sort(paths.begin(), paths.end(),
            [&](const std::string& a, const std::string& b) { return QueueFileOrder(nameOf(a), nameOf(b)); });
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  QueueFiles files;
  if (positions) {
    for (const std::string& path : paths) files.hasPosition.push_back(fs.Stat(PositionFileOf(path)).Ok());
  }
  files.paths = std::move(paths);
  return files;
}

// The consumer's current position by the queue's one rule: only which files have a
// position file decides it.
std::optional<size_t> consumerFile(const std::vector<bool>& hasPosition) {
  std::vector<BacklogFile> files(hasPosition.size());
  for (size_t i = 0; i < files.size(); ++i) {
    if (hasPosition[i]) files[i].position.emplace();
  }
  return ComputeBacklog(files).current;
}

// A file just made ahead of its records may be one the writer has not moved on to yet: the
// follower moves on to it by its own rule, from the file before, which is then followed.
void leaveOutUnwrittenLast(FileSystem& fs, int64_t now, QueueFiles* files) {
  if (files->paths.size() < 2) return;
  if (!files->hasPosition.empty() && files->hasPosition.back()) return;
  OpenedFile last = OpenQueueFile(fs, files->paths.back(), now);
  // A bad file is told when it is read.
  if (last.state == OpenedFile::State::Failed) return;
  if (last.state == OpenedFile::State::Ready) {
    // Space allocated ahead reads as zeros until the writer's first record is there.
    RecordCursor cursor(*last.file, last.dataStart, 1, last.size);
    RecordRef record;
    if (cursor.Next(&record) == RecordCursor::Status::Record || cursor.Settled()) return;
  }
  files->paths.pop_back();
  if (!files->hasPosition.empty()) files->hasPosition.pop_back();
}

// The first file from `from` on that is still there, opened, with the start at its first
// record and `skip` records passed over.
std::variant<QueueStart, Refusal> fromFirstRecord(FileSystem& fs, const std::vector<std::string>& paths, size_t from,
                                                  int64_t skip, int64_t now, bool follow) {
  for (size_t i = from; i < paths.size(); ++i) {
    OpenedFile opened = OpenQueueFile(fs, paths[i], now);
    if (opened.state == OpenedFile::State::Missing) continue;
    const bool waitable = follow && i + 1 == paths.size() && opened.state == OpenedFile::State::Unfinished;
    if (opened.state != OpenedFile::State::Ready && !waitable) return Refusal{QuoteIfNeeded(opened.err.Message())};
    const StartPoint point{opened.dataStart, 1, skip};
    return QueueStart{i, point, std::move(opened)};
  }
  return Refusal{"every file of the queue is gone"};
}

std::variant<QueueStart, Refusal> queueStart(const Options& o, const QueueFiles& files, FileSystem& fs, int64_t now) {
  switch (o.start.kind) {
    case Start::Kind::Last: {
      Result<QueueStart> found = FindLastInQueue(fs, files.paths, o.start.count, now, o.following.follow);
      if (!found.Ok()) return Refusal{QuoteIfNeeded(found.Err().Message())};
      return std::move(found).Value();
    }
    case Start::Kind::From:
      return fromFirstRecord(fs, files.paths, 0, o.start.count - 1, now, o.following.follow);
    case Start::Kind::Position:
    case Start::Kind::Offset:
      break;
  }
  const std::optional<size_t> current = consumerFile(files.hasPosition);
  // A consumer that has not started reads the queue from its first record.
  if (!current) return fromFirstRecord(fs, files.paths, 0, 0, now, o.following.follow);
  const std::string& path = files.paths[*current];
  OpenedFile opened = OpenQueueFile(fs, path, now);
  if (opened.state != OpenedFile::State::Ready) return Refusal{QuoteIfNeeded(opened.err.Message())};
  const Start at{Start::Kind::Position, 0, PositionFileOf(path)};
  Result<StartPoint> found = FindStart(*opened.file, opened.dataStart, opened.size, at, fs);
  if (!found.Ok()) return refuseStart(found.Err());
  return QueueStart{*current, found.Value(), std::move(opened)};
}

int tailQueue(const Options& o, std::variant<QueueFiles, Refusal> listed, cli::Printer& p, Env& env, const IO& io) {
  if (Refusal* r = std::get_if<Refusal>(&listed)) {
    p.Diagnostic(r->message);
    return r->status;
  }
  QueueFiles& files = std::get<QueueFiles>(listed);
  if (o.following.follow) leaveOutUnwrittenLast(env.Files(), env.NowSeconds(), &files);
  std::variant<QueueStart, Refusal> found = queueStart(o, files, env.Files(), env.NowSeconds());
  if (Refusal* r = std::get_if<Refusal>(&found)) {
    p.Diagnostic(r->message);
    return r->status;
  }
  QueueStart& start = std::get<QueueStart>(found);
  files.paths.erase(files.paths.begin(), files.paths.begin() + static_cast<std::ptrdiff_t>(start.file));
  RecordOutput output(p, o.output, o.pretty);
  output.NameFiles();
  Follower follower(env, p, output, followOptions(o, io));
  return follower.RunQueue(files.paths, std::move(start.opened), start.point);
}

// A start that a queue cannot take; empty when it can.
std::string queueRefuses(const Start& start) {
  if (start.kind == Start::Kind::Offset) return "-offset takes one FILE: an offset means something only in its file";
  if (start.kind == Start::Kind::Position && !start.pos.empty()) {
    return "-pos takes no position file with a QUEUE or several FILEs: the consumer's own is the queue's";
  }
  return "";
}

int tail(const Options& o, cli::Printer& p, Env& env, const IO& io) {
  std::vector<std::string> paths = o.files;
  Start start = o.start;
  if (Error resolved = cli::ResolvePaths({&paths}, {&start.pos}, env); !resolved.Ok()) {
    p.Diagnostic(StrCat("failed to resolve path: ", QuoteIfNeeded(resolved.Message())));
    return StatusOf(resolved);
  }
  FileSystem& fs = env.Files();
  std::optional<Queue> queue;
  if (paths.size() == 1) {
    queue = queueNamed(fs, paths.front());
    if (!queue) return tailFile(o, paths.front(), start, p, env, io);
  }
  if (const std::string refused = queueRefuses(start); !refused.empty()) {
    p.Diagnostic(refused);
    return statusUsage;
  }
  if (queue) return tailQueue(o, queueFiles(*queue), p, env, io);
  return tailQueue(o, givenFiles(fs, std::move(paths), start.kind == Start::Kind::Position), p, env, io);
}

}  // namespace

int run(std::span<const std::string> args, cli::Sink& out, cli::Sink& err, Env& env, const IO& io) {
  const ParsedOptions parsed = ParseOptions(args, out, err);
  if (parsed.outcome == cli::ParseOutcome::Error) return statusUsage;
  if (parsed.outcome != cli::ParseOutcome::Ok) return statusOK;
  cli::Printer p(out, err, io.outputBlock);
  p.QuietWhenClosed();
  const int status = tail(parsed.options, p, env, io);
  // Nothing gathered may be lost on the way out, whichever way that is.
  if (!p.Flush() && !p.Closed()) return statusFile;
  return status;
}

}  // namespace kvd::tail
