#include "kvd/check/inputs.h"

#include <algorithm>
#include <array>
#include <compare>

#include "kvd/base/path.h"
#include "kvd/base/str_cat.h"
#include "kvd/cli/path_resolve.h"
#include "kvd/format/queue_file.h"

namespace kvd::check {
namespace {

// The five dot-separated fields of a file name, the way the naming grammar cuts them: a dot
// that starts the name belongs to the source. Names with more fields put the rest in the
// last, which only matters for sorting names that are no queue file names.
std::array<std::string_view, 5> nameFields(std::string_view name) {
  std::array<std::string_view, 5> fields{};
  size_t start = 0;
  size_t k = 0;
  for (size_t i = 1; i < name.size() && k + 1 < fields.size(); ++i) {
    if (name[i] != '.') continue;
    fields[k++] = name.substr(start, i - start);
    start = i + 1;
  }
  fields[k] = name.substr(std::min(start, name.size()));
  return fields;
}

bool isDecimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Numbers of any length compare by value: without leading zeros, the longer is larger.
std::strong_ordering compareDecimal(std::string_view a, std::string_view b) {
  const auto strip = [](std::string_view s) {
    const size_t first = s.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : s.substr(first);
  };
  a = strip(a);
  b = strip(b);
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

// Comparing a number with a non-number as text would break transitivity: 2 < 10 by value,
// 10 < 1a and 1a < 2 as text.
std::strong_ordering compareField3(std::string_view a, std::string_view b) {
  const bool aDecimal = isDecimal(a);
  const bool bDecimal = isDecimal(b);
  if (aDecimal != bDecimal) return aDecimal ? std::strong_ordering::less : std::strong_ordering::greater;
  if (aDecimal) {
    if (const auto byValue = compareDecimal(a, b); byValue != 0) return byValue;
  }
  return a.compare(b) <=> 0;
}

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

bool QueueFileOrder(std::string_view a, std::string_view b) {
  const auto fa = nameFields(a);
  const auto fb = nameFields(b);
  for (size_t k = 0; k < 3; ++k) {
    if (const int c = fa[k].compare(fb[k]); c != 0) return c < 0;
  }
  if (const auto c = compareField3(fa[3], fb[3]); c != 0) return c < 0;
  return a < b;
}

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
