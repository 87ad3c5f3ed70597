/*
 * Groups the queue files of a directory into queues. Queue::List and Queue::InDirectory each take
 * one listing, filter and sort its names in QueueBuilder::QueueNames, and pair them with position
 * files from the same listing in QueueBuilder::Add. Queue::OfFile builds on List and puts its own
 * file in if the listing lacks it. A queue's files stay in QueueFileOrder throughout, because they
 * are looked up by binary search.
 */
#include "kvd/format/queue.h"

#include <algorithm>
#include <utility>

#include "kvd/base/path.h"
#include "kvd/base/str_cat.h"
#include "kvd/format/queue_file.h"
#include "kvd/format/queue_order.h"

namespace kvd {

// Builds queues from one listing of their directory.
struct QueueBuilder {
  static std::string InDir(const std::string& dir, std::string_view name) {
    return dir == "/" ? StrCat("/", name) : StrCat(dir, "/", name);
  }

  // The names that may be queue files of the listing, and the position files among the
  // rest, sorted for looking up. `wanted` picks the queue files to keep by name.
  template <typename Wanted>
  static std::vector<std::string> QueueNames(FileSystem& fs, const std::string& dir,
                                             std::vector<DirectoryEntry>* entries, std::vector<std::string>* positions,
                                             const Wanted& wanted) {
    std::vector<std::string> found;
    for (DirectoryEntry& entry : *entries) {
      std::string& name = entry.name;
      // Position names are taken before any other test, whatever kind of entry has the name and
      // whichever queue it belongs to, so `wanted` never sees them.
      if (name.ends_with("pos")) {
        positions->push_back(std::move(name));
        continue;
      }
      if (entry.kind == DirectoryEntry::Kind::Directory || entry.kind == DirectoryEntry::Kind::Other) continue;
      // The grammar check works on the path's text alone. Both checks of the name come before the
      // Stat below, which is then spent only on names that would be kept.
      if (!wanted(name) || !OpenFQueue(InDir(dir, name)).Ok()) continue;
      // What the listing cannot vouch for is looked at. Entries that vanish or cannot be
      // examined between the listing and here are left out, like those that are no regular
      // files.
      if (entry.kind == DirectoryEntry::Kind::Unknown) {
        const Result<FileInfo> info = fs.Stat(InDir(dir, name));
        if (!info.Ok() || !info.Value().regular) continue;
      }
      found.push_back(std::move(name));
    }
    *entries = std::vector<DirectoryEntry>();
    // The position names are sorted byte by byte, as the binary search in Add expects; the queue
    // files take the order that Find searches by.
    std::sort(positions->begin(), positions->end());
    std::sort(found.begin(), found.end(), QueueFileOrder);
    return found;
  }

  // Appends at the end, so names must arrive in QueueFileOrder. The position name is worked out
  // before `name` is moved from: "a.b.m.7.log" looks for "a.b.m.7.pos".
  static void Add(Queue* q, std::string name, const std::vector<std::string>& positions) {
    const std::string position = PositionFileOf(name);
    const bool hasPosition = std::binary_search(positions.begin(), positions.end(), position);
    q->files_.push_back({std::move(name), hasPosition});
  }

  static Queue Make(std::string dir, std::string_view name) {
    const auto fields = QueueNameFields(name);
    return Queue(std::move(dir), std::string(fields[0]), std::string(fields[1]), std::string(fields[2]));
  }
};

std::string PositionFileOf(std::string_view queuePath) {
  if (!queuePath.ends_with("log")) return "";
  return StrCat(queuePath.substr(0, queuePath.size() - 3), "pos");
}

std::optional<QueueOperand> ParseQueueOperand(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  const size_t slash = path.rfind('/');
  const std::string_view name = path.substr(slash + 1);
  // For "a.b.m" the lengths add up to 1 + 1 + 1 + 2 = 5, the size of the name; "a.b.m." has size 6
  // and is refused below.
  const auto fields = QueueNameFields(name);
  if (fields[0].empty() || fields[1].empty() || fields[2].empty() || !fields[3].empty()) return std::nullopt;
  // A third dot would have started a fourth field.
  if (fields[0].size() + fields[1].size() + fields[2].size() + 2 != name.size()) return std::nullopt;
  // The slash stays in the part that is cleaned, so that "/a.b.m" has "/" as its directory rather
  // than an empty path.
  return QueueOperand{CleanPath(path.substr(0, slash + 1)), std::string(fields[0]), std::string(fields[1]),
                      std::string(fields[2])};
}

std::string Queue::Name() const { return StrCat(source_, ".", dest_, ".", method_); }

std::string Queue::Path(size_t index) const { return QueueBuilder::InDir(directory_, files_[index].name); }

std::string Queue::PositionPath(size_t index) const { return PositionFileOf(Path(index)); }

std::optional<size_t> Queue::Find(std::string_view name) const {
  const auto at = std::lower_bound(files_.begin(), files_.end(), name,
                                   [](const Member& m, std::string_view n) { return QueueFileOrder(m.name, n); });
  // The search gives the first file not before `name`, which may be a later one, so the name
  // itself is compared.
  if (at == files_.end() || at->name != name) return std::nullopt;
  return static_cast<size_t>(at - files_.begin());
}

std::string_view Queue::Seq(size_t index) const { return QueueNameFields(files_[index].name)[3]; }

Result<Queue> Queue::List(FileSystem& fs, const QueueOperand& operand) {
  Result<std::vector<DirectoryEntry>> listed = fs.ListDirectoryEntries(operand.directory);
  if (!listed.Ok()) return listed.Err();
  std::vector<std::string> positions;
  // The sequence field is left out of the comparison, since files of one queue differ in it.
  const auto wanted = [&](std::string_view name) {
    const auto f = QueueNameFields(name);
    return f[0] == operand.source && f[1] == operand.dest && f[2] == operand.method;
  };
  std::vector<std::string> names = QueueBuilder::QueueNames(fs, operand.directory, &listed.Value(), &positions, wanted);
  Queue q(operand.directory, operand.source, operand.dest, operand.method);
  q.files_.reserve(names.size());
  for (std::string& name : names) QueueBuilder::Add(&q, std::move(name), positions);
  return q;
}

Result<Queue> Queue::OfFile(FileSystem& fs, const std::string& path) {
  const size_t slash = path.rfind('/');
  // For a file directly in the root the part before the slash is empty, so "/" is given outright.
  const std::string dir = slash == 0 ? "/" : CleanPath(path.substr(0, slash));
  const std::string name = path.substr(slash + 1);
  const auto fields = QueueNameFields(name);
  Result<Queue> q = List(fs, {dir, std::string(fields[0]), std::string(fields[1]), std::string(fields[2])});
  if (!q.Ok() || q.Value().Find(name)) return q;
  // Named by the caller, the file belongs to the queue whatever it is now.
  std::vector<Member>& files = q.Value().files_;
  const auto at = std::lower_bound(files.begin(), files.end(), name,
                                   [](const Member& m, const std::string& n) { return QueueFileOrder(m.name, n); });
  // The position names of the listing are gone by now, so the disk is asked. `at` stays valid
  // because nothing changes `files` before the insert.
  const Result<FileInfo> position = fs.Stat(PositionFileOf(path));
  files.insert(at, Member{name, position.Ok()});
  return q;
}

Result<std::vector<Queue>> Queue::InDirectory(FileSystem& fs, const std::string& directory) {
  Result<std::vector<DirectoryEntry>> listed = fs.ListDirectoryEntries(directory);
  if (!listed.Ok()) return listed.Err();
  std::vector<std::string> positions;
  std::vector<std::string> names =
      QueueBuilder::QueueNames(fs, directory, &listed.Value(), &positions, [](std::string_view) { return true; });
  // QueueFileOrder sorts by source, destination and method first, so each queue's files
  // stand together, in order.
  std::vector<Queue> queues;
  for (std::string& name : names) {
    // The last queue always has a file here, as Add follows each push, so that file can stand for
    // its queue. The names a.b.m.1.log, a.b.m.2.log and a.c.m.1.log give two queues, of two files
    // and one.
    if (queues.empty() || !SameQueue(queues.back().files_.back().name, name)) {
      queues.push_back(QueueBuilder::Make(directory, name));
    }
    QueueBuilder::Add(&queues.back(), std::move(name), positions);
  }
  return queues;
}

}  // namespace kvd
