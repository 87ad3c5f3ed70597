// Following a queue file by name as it is written: the records as soon as they are whole,
// across a truncation, a replacement, a removal and its return, and on to the queue's next
// file when the writer moves there; each such change said on standard error, and so are
// bytes written to a file after the queue moved on from it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kvd/base/env.h"
#include "kvd/cli/printer.h"
#include "kvd/format/record_cursor.h"
#include "kvd/format/record_reader.h"
#include "kvd/tail/open_file.h"
#include "kvd/tail/options.h"
#include "kvd/tail/output.h"
#include "kvd/tail/start.h"

namespace kvd::tail {

// The command line's options for following, and what the run adds of its own. Without
// `follow`, the records are shown up to the end of the first run and the run ends there.
struct FollowOptions : Following {
  // The descriptor the output goes to, watched for its reader going away; -1 for none.
  int outputFd = -1;
  size_t readBuffer = RecordReaderOptions().readBuffer;
};

class Follower {
 public:
  // Everything it does outside goes through `env` (files, waits, the stop signal); the
  // records go to `output` and the notes and diagnostics to `printer`'s error stream.
  Follower(Env& env, cli::Printer& printer, RecordOutput& output, FollowOptions options);

  // Shows the records of `opened`, the queue file at `path` (absolute), from `start` on,
  // and follows it when asked; `opened` need not be Ready when following, and is then
  // waited for by name and read from its first record. Returns the exit status.
  int Run(const std::string& path, OpenedFile opened, const StartPoint& start);
  // The same over a queue's files `paths` (absolute, in the queue's order, at least one),
  // `opened` the first: each file but the last is read once as it stands, since the queue
  // has moved on from it, and passed over when it is gone by then; the last is followed
  // when asked. A start's records to pass over count on into the next files.
  int RunQueue(const std::vector<std::string>& paths, OpenedFile opened, const StartPoint& start);

 private:
  // Each of these sets ending_ when the run is over.
  void pump();
  void lookAndPump();
  bool look();
  bool lookAtOpenFile();
  bool tryOpen();
  void noteNext(std::optional<std::string> next);
  bool timeToMoveOn();
  bool nextHasARecord();
  bool stillNamed();
  void moveOn(const std::string& nextPath);
  void lookAtLeftBehind();
  // Reads what is left of the open file, says what it leaves behind, and closes it;
  // `movedOn` when the queue has moved on past it.
  void leave(bool movedOn);
  // What a file left ends with, read to its end: damage ends the run, and a tail that is
  // lost for good is told, abandoned in the library's words when the queue has moved past
  // the file.
  void tellEnd(bool movedOn);
  void failDamaged();
  void close();
  void wait();

  void begin(OpenedFile opened, const StartPoint& start);
  int follow();
  void readFinished();
  void openNext(const std::string& path);
  bool makeWatch();
  void tellFallback();
  bool polling() const;
  void judgeStop(RecordCursor::Status status);
  void end(int status);
  void fail(const std::string& message);
  void note(const std::string& text);
  bool ended() const { return ending_.has_value(); }

  Env& env_;
  cli::Printer& printer_;
  RecordOutput& output_;
  const FollowOptions options_;

  std::string path_;
  // The file being read, and which one it is; none while the name is waited for.
  std::unique_ptr<File> file_;
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
  std::optional<RecordCursor> cursor_;
  std::optional<RecordCursor::Status> stop_;
  int64_t skip_ = 0;
  int64_t shown_ = 0;
  // The records to pass over count on across files, as in a queue read whole.
  bool countAcross_ = false;

  std::unique_ptr<Watch> watch_;
  bool fallbackTold_ = false;
  // The directory is to be looked at for the queue's next file before the next wait.
  bool listNames_ = true;
  // Why the name is waited for, for the note when a file has it again.
  enum class Absence {
    None,
    NotYet,
    Removed,
  };
  Absence absence_ = Absence::None;
  bool processEnded_ = false;
  std::optional<int> ending_;

  // The queue's next file, once one has appeared: moved on to once it holds its first whole
  // record and a grace has passed since, so that the records the writer still puts in the
  // file followed come first. It is read, until then, through a file and cursor of its own.
  struct NextFile {
    std::string path;
    std::unique_ptr<File> file;
    std::optional<RecordCursor> cursor;
    std::optional<std::chrono::nanoseconds> readySince;
  };
  std::unique_ptr<NextFile> next_;
  // The file left at the last move on, which is watched for bytes written to it after: the
  // size it was read to, or last seen at.
  struct LeftBehind {
    std::string path;
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
  };
  std::optional<LeftBehind> left_;
  // The size leave() read the file to.
  int64_t leftAt_ = 0;
};

}  // namespace kvd::tail
