// A queue: the files of one source, destination and method in one directory, which a writer
// fills one after another in the order of their sequence field, each with the consumer's
// position file beside it once the consumer has read there.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvd/base/file_system.h"
#include "kvd/base/result.h"

namespace kvd {

// A path written as a queue rather than as a file: "DIR/src.dest.method", three fields and no
// sequence field or "log" ending.
struct QueueOperand {
  // Lexically clean and absolute.
  std::string directory;
  std::string source;
  std::string dest;
  std::string method;
};

// Whether the absolute path `path` is written as a queue. It says nothing of the disk: a
// caller gives a path that names an existing file or directory its usual meaning first.
std::optional<QueueOperand> ParseQueueOperand(std::string_view path);

class Queue {
 public:
  // One file of the queue. Only the name is kept, so that a directory of a great many
  // files costs little more than their names.
  struct Member {
    std::string name;
    // A position file ("log" replaced by "pos") was in the directory when it was listed.
    bool hasPosition = false;
  };

  // The queue source.dest.method in the directory `directory` (absolute), its files listed
  // now: the regular files directly in it whose names follow the naming grammar. No file at
  // all is no error; a directory that cannot be listed is.
  static Result<Queue> List(FileSystem& fs, const QueueOperand& operand);
  // The queue of the file at the absolute path `path`, whose name follows the naming
  // grammar: the file and its siblings, as listed now (the file itself among them even when
  // it is gone by then, so that a caller that names it finds it).
  static Result<Queue> OfFile(FileSystem& fs, const std::string& path);
  // Every queue with a file in the directory `directory` (absolute), from one listing, in
  // order of their source, destination and method, byte by byte.
  static Result<std::vector<Queue>> InDirectory(FileSystem& fs, const std::string& directory);

  const std::string& Directory() const { return directory_; }
  const std::string& Source() const { return source_; }
  const std::string& Dest() const { return dest_; }
  const std::string& Method() const { return method_; }
  // "source.dest.method".
  std::string Name() const;

  // In kvd-check's total order (QueueFileOrder): the writer's order.
  const std::vector<Member>& Files() const { return files_; }
  size_t Size() const { return files_.size(); }
  bool Empty() const { return files_.empty(); }
  // The absolute path of file `index`, and of its position file (whether or not it exists).
  std::string Path(size_t index) const;
  std::string PositionPath(size_t index) const;
  // The index of the file named `name`, if it is one of the queue's.
  std::optional<size_t> Find(std::string_view name) const;
  // The sequence field (field 3) of file `index`.
  std::string_view Seq(size_t index) const;

 private:
  Queue(std::string directory, std::string source, std::string dest, std::string method)
      : directory_(std::move(directory)),
        source_(std::move(source)),
        dest_(std::move(dest)),
        method_(std::move(method)) {}
  friend struct QueueBuilder;

  std::string directory_;
  std::string source_;
  std::string dest_;
  std::string method_;
  std::vector<Member> files_;
};

// The position file that goes with a queue file: the same path with the final "log"
// replaced by "pos"; empty when the name does not end in "log".
std::string PositionFileOf(std::string_view queuePath);

}  // namespace kvd
