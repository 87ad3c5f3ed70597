// The queue files a kvd-check run covers: the paths given, with directories opened up into
// the queue files directly in them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kvd/base/env.h"
#include "kvd/base/error.h"

namespace kvd::check {

struct Input {
  // Absolute and lexically clean.
  std::string path;
  // The file name follows the queue file naming grammar.
  bool nameOK = false;
  // Found by listing a directory given, rather than given by name: one that is gone by
  // the time it is checked was removed meanwhile, which is no finding.
  bool listed = false;
};

struct Inputs {
  std::vector<Input> files;
  // Paths that could not be resolved, examined or listed, each with why; they count as
  // files that cannot be read.
  std::vector<Error> errors;
  // Directories given that hold no queue file, for a note.
  std::vector<std::string> emptyDirectories;
};

// Resolves each path against the working directory. A directory stands for every regular
// file directly in it whose name follows the naming grammar, in QueueFileOrder; a file
// stands for itself, whatever its name.
Inputs CollectInputs(const std::vector<std::string>& paths, Env& env);

// The position file that goes with a queue file: the same path with the final "log"
// replaced by "pos"; empty when the name does not end in "log".
std::string SiblingPositionFile(std::string_view queuePath);

}  // namespace kvd::check
