// The queue files a kvd-check run covers: the paths given, with directories and queues
// opened up into their queue files.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kvd/base/env.h"
#include "kvd/base/error.h"

namespace kvd::check {

// No queue: a file given by name.
inline constexpr uint32_t noQueue = UINT32_MAX;

// Kept to 40 bytes, since a directory may hold a great many.
struct Input {
  // Absolute and lexically clean.
  std::string path;
  // For the files of a directory or a queue given, the index of their queue in
  // Inputs::queues, whose summary follows its last file; noQueue for a file given by name.
  uint32_t queue = noQueue;
  // The file name follows the queue file naming grammar.
  bool nameOK = false;
  // Found by listing a directory or a queue given, rather than given by name: one that is
  // gone by the time it is checked was removed meanwhile, which is no finding.
  bool listed = false;
  // With `listed`: its queue has a file after it, which its writer has moved on to, so that
  // a tail it ends in is abandoned; and its position file was there in the listing. A file
  // given by name is asked about when it is checked (LaterFiles, and a look for its
  // position file).
  bool laterFile = false;
  bool hasPosition = false;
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
// files, each queue's files in QueueFileOrder; a file stands for itself, whatever its name.
Inputs CollectInputs(const std::vector<std::string>& paths, Env& env);

// Whether the queue of a file given by name has a file after it. Its directory is listed
// when first asked, once however many of its files are given; only a file that ends in a
// torn or zero tail needs asking, so that a file checked alone costs no listing of a
// directory of any size.
class LaterFiles {
 public:
  explicit LaterFiles(FileSystem& fs) : fs_(fs) {}
  // `path` is absolute and its name follows the grammar. A directory that cannot be listed
  // tells of no later file.
  bool Has(const std::string& path);

 private:
  FileSystem& fs_;
  // By directory, the last file's name by queue name.
  std::map<std::string, std::map<std::string, std::string>> byDirectory_;
};

}  // namespace kvd::check
