// The queue files a kvd-check run covers: the paths given, with directories and queues
// opened up into their queue files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kvd/base/env.h"
#include "kvd/base/error.h"

namespace kvd::check {

struct Input {
  // Absolute and lexically clean.
  std::string path;
  // The file name follows the queue file naming grammar.
  bool nameOK = false;
  // Found by listing a directory or a queue given, rather than given by name: one that is
  // gone by the time it is checked was removed meanwhile, which is no finding.
  bool listed = false;
  // Its queue has a file after it, which its writer has moved on to: a tail it ends in is
  // abandoned.
  bool laterFile = false;
  // Whether its position file was there when the directory was listed; unknown for a file
  // given by name, whose position file is looked for when it is checked.
  std::optional<bool> hasPosition = std::nullopt;
  // The index of its queue in Inputs::queues, for the files of a directory or a queue
  // given, which end with the queue's summary.
  std::optional<uint32_t> queue = std::nullopt;
};

// A queue whose files the run checks, in order, one after another, and then sums up.
struct QueueInput {
  // Absolute and lexically clean.
  std::string directory;
  std::string name;  // source.dest.method
  // How many of the inputs are its files; the last of them is where its summary goes.
  size_t files = 0;
};

struct Inputs {
  std::vector<Input> files;
  std::vector<QueueInput> queues;
  // Paths that could not be resolved, examined or listed, each with why; they count as
  // files that cannot be read.
  std::vector<Error> errors;
  // Directories and queues given that hold no queue file, for a note.
  std::vector<std::string> emptyDirectories;
};

// Resolves each path against the working directory. A directory stands for every queue in
// it and a queue (DIR/source.dest.method, when no such file or directory exists) for its
// files, each queue's files in QueueFileOrder; a file stands for itself, whatever its name,
// its queue's other files telling only whether it has a later one. Each directory is listed
// once, however many of its files are given.
Inputs CollectInputs(const std::vector<std::string>& paths, Env& env);

}  // namespace kvd::check
