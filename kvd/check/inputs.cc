#include "kvd/check/inputs.h"

#include <algorithm>

#include "kvd/base/path.h"
#include "kvd/base/str_cat.h"
#include "kvd/cli/path_resolve.h"
#include "kvd/format/queue_file.h"
#include "kvd/format/queue_order.h"

namespace kvd::check {
namespace {

bool followsGrammar(const std::string& path) { return OpenFQueue(path).Ok(); }

void collectDirectory(const std::string& dir, Env& env, Inputs* inputs) {
  Result<std::vector<std::string>> names = env.Files().ListDirectory(dir);
  if (!names.Ok()) {
    inputs->errors.push_back(names.Err());
    return;
  }
  // The names are moved, never copied: a directory may hold a great many.
  std::vector<std::string> queueNames;
  std::vector<std::string> listing = std::move(names).Value();
  for (std::string& name : listing) {
    const std::string path = dir == "/" ? StrCat("/", name) : StrCat(dir, "/", name);
    if (!followsGrammar(path)) continue;
    // Files that vanish or cannot be examined between the listing and here are skipped,
    // like the entries that are no regular files.
    const Result<FileInfo> info = env.Files().Stat(path);
    if (info.Ok() && info.Value().regular) queueNames.push_back(std::move(name));
  }
  listing = std::vector<std::string>();
  if (queueNames.empty()) inputs->emptyDirectories.push_back(dir);
  std::sort(queueNames.begin(), queueNames.end(), QueueFileOrder);
  inputs->files.reserve(inputs->files.size() + queueNames.size());
  for (std::string& name : queueNames) {
    inputs->files.push_back({dir == "/" ? StrCat("/", name) : StrCat(dir, "/", name), true, true});
    name = std::string();
  }
}

}  // namespace

std::string SiblingPositionFile(std::string_view queuePath) {
  if (!queuePath.ends_with("log")) return "";
  return StrCat(queuePath.substr(0, queuePath.size() - 3), "pos");
}

Inputs CollectInputs(const std::vector<std::string>& paths, Env& env) {
  Inputs inputs;
  for (const std::string& given : paths) {
    Result<std::string> path = cli::ResolvePath(given, env);
    if (!path.Ok()) {
      inputs.errors.push_back(Error::Wrap(StrCat("failed to resolve path '", given, "'"), path.Err()));
      continue;
    }
    const std::string& absolute = path.Value();
    const Result<FileInfo> info = env.Files().Stat(absolute);
    if (info.Ok() && info.Value().directory) {
      collectDirectory(absolute, env, &inputs);
    } else {
      // A path that cannot be examined is still checked, so that the failure to open it
      // is reported like any other file's.
      inputs.files.push_back({absolute, followsGrammar(absolute)});
    }
  }
  return inputs;
}

}  // namespace kvd::check
