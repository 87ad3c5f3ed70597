#include "kvd/tail/next_file.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "kvd/base/str_cat.h"
#include "kvd/format/queue_file.h"
#include "kvd/format/queue_order.h"

namespace kvd::tail {
namespace {

// The fourth of the five fields of a queue file name; a dot that starts the name belongs
// to the source.
std::string_view fourthField(std::string_view name) {
  size_t start = 0;
  int dots = 0;
  for (size_t i = 1; i < name.size(); ++i) {
    if (name[i] != '.') continue;
    if (++dots == 3) start = i + 1;
    if (dots == 4) return name.substr(start, i - start);
  }
  return {};
}

}  // namespace

std::optional<std::string> NextQueueFile(FileSystem& fs, const std::string& path) {
  if (!OpenFQueue(path).Ok()) return std::nullopt;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  const std::string_view name = std::string_view(path).substr(slash + 1);
  const auto inDir = [&](std::string_view other) { return slash == 0 ? StrCat("/", other) : StrCat(dir, "/", other); };
  Result<std::vector<std::string>> names = fs.ListDirectory(dir);
  if (!names.Ok()) return std::nullopt;
  const std::string_view field = fourthField(name);
  std::vector<std::string> later;
  for (std::string& other : names.Value()) {
    // The same fourth field in another spelling ("1.log" and "1.xlog") is no later file.
    if (!SameQueue(name, other) || fourthField(other) == field || !QueueFileOrder(name, other)) continue;
    if (!OpenFQueue(inDir(other)).Ok()) continue;
    later.push_back(std::move(other));
  }
  std::sort(later.begin(), later.end(),
            [](const std::string& a, const std::string& b) { return QueueFileOrder(a, b); });
  for (const std::string& other : later) {
    std::string candidate = inDir(other);
    const Result<FileInfo> info = fs.Stat(candidate);
    if (info.Ok() && info.Value().regular) return candidate;
  }
  return std::nullopt;
}

}  // namespace kvd::tail
