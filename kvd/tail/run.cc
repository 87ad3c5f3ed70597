/*
 * Turns the command's arguments into an exit status. Once the options are parsed, paths are
 * resolved, the queue file is opened, a start is found in it, and a follower takes over with both.
 * A step of that sequence that fails prints one diagnostic and picks the status itself. Records
 * and diagnostics go through one printer, which has to be flushed after the sequence has ended.
 */
#include "kvd/tail/run.h"

#include <utility>

#include "kvd/base/str_cat.h"
#include "kvd/cli/path_resolve.h"
#include "kvd/cli/printer.h"
#include "kvd/cli/quote.h"
#include "kvd/tail/follower.h"
#include "kvd/tail/open_file.h"
#include "kvd/tail/options.h"
#include "kvd/tail/output.h"
#include "kvd/tail/start.h"
#include "kvd/tail/status.h"

namespace kvd::tail {
namespace {

using cli::QuoteIfNeeded;

FollowOptions followOptions(const Options& o, const IO& io) {
  FollowOptions f;
  f.follow = o.follow;
  f.count = o.count;
  f.poll = o.poll;
  f.pid = o.pid;
  f.outputFd = io.outputFd;
  f.readBuffer = io.readBuffer;
  return f;
}

// Only a start counted in records can wait for a file that is not there yet: an offset
// means something only in the file it was taken from.
bool mayWaitFor(const Options& o, const OpenedFile& opened) {
  const bool counted = o.start.kind == Start::Kind::Last || o.start.kind == Start::Kind::From;
  const bool notYet = opened.state == OpenedFile::State::Missing || opened.state == OpenedFile::State::Unfinished;
  return o.follow && counted && notYet;
}

int tail(const Options& o, cli::Printer& p, Env& env, const IO& io) {
  Result<std::string> path = cli::ResolvePath(o.file, env);
  if (!path.Ok()) {
    p.Diagnostic(StrCat("failed to resolve path: ", QuoteIfNeeded(path.Err().Message())));
    return statusFile;
  }
  Start start = o.start;
  // Resolved before the queue file is opened, so a position path that cannot be resolved ends the
  // run with statusStart whatever state the queue file is in.
  if (start.kind == Start::Kind::Position) {
    Result<std::string> pos = cli::ResolvePath(start.pos, env);
    if (!pos.Ok()) {
      p.Diagnostic(StrCat("failed to resolve path: ", QuoteIfNeeded(pos.Err().Message())));
      return statusStart;
    }
    start.pos = pos.Value();
  }
  OpenedFile opened = OpenQueueFile(env.Files(), path.Value(), env.NowSeconds());
  StartPoint point;
  if (opened.state == OpenedFile::State::Ready) {
    Result<StartPoint> found = FindStart(*opened.file, opened.dataStart, opened.size, start, env.Files());
    if (!found.Ok()) {
      // The messages that FindStart makes quote their names themselves.
      const bool startErr = found.Err().Category() == ErrorCategory::Usage;
      p.Diagnostic(startErr ? found.Err().Message() : QuoteIfNeeded(found.Err().Message()));
      return startErr ? statusStart : statusFile;
    }
    point = found.Value();
  } else if (!mayWaitFor(o, opened)) {
    p.Diagnostic(QuoteIfNeeded(opened.err.Message()));
    return statusFile;
  }
  RecordOutput output(p, o.output, o.pretty);
  const FollowOptions follow = followOptions(o, io);
  Follower follower(env, p, output, follow);
  return follower.Run(path.Value(), std::move(opened), point);
}

}  // namespace

int run(std::span<const std::string> args, cli::Sink& out, cli::Sink& err, Env& env, const IO& io) {
  const ParsedOptions parsed = ParseOptions(args, err);
  if (parsed.outcome == cli::ParseOutcome::Help) return statusOK;
  if (parsed.outcome == cli::ParseOutcome::Error) return statusUsage;
  cli::Printer p(out, err, io.outputBlock);
  p.QuietWhenClosed();
  // Held until the flush below: a flush that fails while the output is still open replaces it with
  // statusFile, even when it stands for a signal, whereas a closed output leaves it alone.
  const int status = tail(parsed.options, p, env, io);
  // Nothing gathered may be lost on the way out, whichever way that is.
  if (!p.Flush() && !p.Closed()) return statusFile;
  return status;
}

}  // namespace kvd::tail
