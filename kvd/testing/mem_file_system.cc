/*
 * Keeps a tree of files in memory for tests: an ordered map leads from absolute, cleaned paths to
 * shared entries, so two names can lead to one entry and an open file outlives the loss of its
 * name. Lookups go through find, which follows links to the end, or through place, which resolves
 * the parent directory and leaves the last element alone. Creations, renames and removals check
 * for an injected fault, alter the map and then add a line to the write log, some of them running
 * a test's one-time actions before and after. Setup calls such as AddFile and AppendToFile bypass
 * faults and log.
 */
#include "kvd/testing/mem_file_system.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "kvd/base/path.h"
#include "kvd/base/str_cat.h"

namespace kvd::testing {
namespace {

// An open file with a position of its own. Bytes and options are shared with the entry, so
// appends, truncation and new faults show up in the middle of a reading.
class MemFile final : public File {
 public:
  MemFile(std::string name, std::shared_ptr<const std::string> bytes, std::shared_ptr<const MemFileOptions> options,
          FileInfo info, std::shared_ptr<int> openFiles, std::shared_ptr<int64_t> bytesRead)
      : name_(std::move(name)),
        bytes_(std::move(bytes)),
        options_(std::move(options)),
        info_(info),
        openFiles_(std::move(openFiles)),
        bytesRead_(std::move(bytesRead)) {
    ++*openFiles_;
  }
  ~MemFile() override { (void)Close(); }

  ReadOutcome Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    if (info_.directory) return {0, Error::PathError("read", name_, EISDIR)};
    const MemFileOptions& options = *options_;
    // Tested before the end of the file, so a fault placed exactly at the size strikes: with 10
    // bytes and failReadAt 10, the read after the tenth byte fails instead of reporting the end.
    if (pos_ == options.failReadAt) return {0, Error::PathError("read", name_, options.readErrno)};
    const int64_t size = fileSize();
    // A FIFO reads as ended at once; nothing here ever blocks.
    if (pos_ >= size || !info_.regular) return {0, errEOF};
    // Each limit below can only shorten the read, so the bytes before a fault are still delivered.
    // With 100 bytes, maxRead 64 and failReadAt 50, a large read from 0 goes from 100 to 64 to 50
    // bytes, and the next one fails.
    size_t n = std::min(buf.size(), static_cast<size_t>(size - pos_));
    if (options.maxRead > 0) n = std::min(n, options.maxRead);
    if (options.failReadAt > pos_) n = std::min(n, static_cast<size_t>(options.failReadAt - pos_));
    // A range covers from up to, but not including, from + length. With {10, 5}, a long read at 4
    // returns 6 bytes, reads at 10 to 14 fail without moving the position, and a seek to 15 gets
    // past the damage.
    for (const auto& [from, length] : options.unreadable) {
      if (pos_ >= from && pos_ < from + length) {
        return {0, Error::PathError("read", name_, options.readErrno != 0 ? options.readErrno : EIO)};
      }
      if (from > pos_) n = std::min(n, static_cast<size_t>(from - pos_));
    }
    // Past the stored bytes the hole reads as zeros. With 5 stored bytes and a hole of 10, reading
    // 8 at position 3 copies 2 bytes and zeroes 6.
    const int64_t stored = static_cast<int64_t>(bytes_->size());
    const size_t fromBytes = pos_ < stored ? std::min(n, static_cast<size_t>(stored - pos_)) : 0;
    std::memcpy(buf.data(), bytes_->data() + pos_, fromBytes);
    std::memset(buf.data() + fromBytes, 0, n - fromBytes);
    pos_ += static_cast<int64_t>(n);
    *bytesRead_ += static_cast<int64_t>(n);
    return {n, Error()};
  }

  Result<FileInfo> Info() override {
    if (options_->statErrno != 0) return Error::PathError("stat", name_, options_->statErrno);
    FileInfo info = info_;
    // The size is taken afresh while the rest stays as it was at opening, so a follower sees
    // growth through a file it already holds.
    if (info.regular) info.size = fileSize();
    return info;
  }

  // An offset inside the hole moves on to the end of the file; any other is returned unchanged.
  // With 5 stored bytes and a hole of 10, 3 gives 3, 7 gives 15 and 20 gives 20.
  Result<int64_t> DataFrom(int64_t offset) override {
    const auto stored = static_cast<int64_t>(bytes_->size());
    return offset >= stored && options_->holeBytes > 0 ? std::max(offset, fileSize()) : offset;
  }

  // Any whence but Start counts from the present position. A place past the end is accepted and
  // reads there meet the end; a place before 0 fails and leaves the position as it was.
  Result<int64_t> Seek(int64_t offset, Whence whence) override {
    const int64_t base = whence == Whence::Start ? 0 : pos_;
    if (offset < 0 && base + offset < 0) return Error::PathError("seek", name_, EINVAL);
    pos_ = base + offset;
    return pos_;
  }

  Result<int64_t> Size() override {
    if (options_->statErrno != 0) return Error::PathError("stat", name_, options_->statErrno);
    return info_.regular ? fileSize() : info_.size;
  }

  const std::string& Name() const override { return name_; }

  Error Close() override {
    // The destructor closes too, so the flag keeps an explicit Close from lowering the count
    // twice.
    if (!closed_) {
      closed_ = true;
      --*openFiles_;
    }
    return Error();
  }

 private:
  int64_t fileSize() const { return static_cast<int64_t>(bytes_->size()) + options_->holeBytes; }

  std::string name_;
  std::shared_ptr<const std::string> bytes_;
  // The entry's own, so that a change in place reaches the open file.
  std::shared_ptr<const MemFileOptions> options_;
  // As Stat described the file when it was opened; the size follows the bytes.
  FileInfo info_;
  // Shared counters rather than a reference to the file system, so an open file may outlive it.
  std::shared_ptr<int> openFiles_;
  std::shared_ptr<int64_t> bytesRead_;
  int64_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

// Writes go straight into the entry, which the name may have lost meanwhile: a file
// renamed or removed while open is written all the same, as on the system.
class MemFileSystem::Writable final : public WritableFile {
 public:
  // `name` is the path as the caller wrote it, used in errors and the log; `at` is its resolved
  // key in the map.
  Writable(MemFileSystem& fs, std::string name, std::string at, EntryPtr entry)
      : fs_(fs), name_(std::move(name)), at_(std::move(at)), entry_(std::move(entry)) {
    ++*fs_.openFiles_;
  }
  // Without a successful Close the file is discarded. Its key is erased only while it still leads
  // to this entry, so a file that was renamed away, or another one that took the name, is left
  // alone.
  ~Writable() override {
    if (locked_) --entry_->locks;
    if (closed_) return;
    --*fs_.openFiles_;
    const auto it = fs_.entries_.find(at_);
    if (it != fs_.entries_.end() && it->second == entry_) {
      fs_.entries_.erase(it);
      fs_.touchDirectoryOf(at_);
    }
  }
  Writable(const Writable&) = delete;
  Writable& operator=(const Writable&) = delete;

  // A temporary file, locked while it lasts and, where the file system allows, without a
  // name until Close.
  void MakeTemporary(bool unnamed) {
    // The count on the entry makes Lock refuse the file and RemoveStaleTemporaries pass it over.
    // It is given back by the destructor, not by Close.
    locked_ = true;
    ++entry_->locks;
    if (!unnamed) return;
    unnamed_ = true;
    // Only the name goes; entry_ keeps the bytes alive until Close links them in under the same
    // key.
    fs_.entries_.erase(at_);
    fs_.touchDirectoryOf(at_);
  }

  // The first failure sticks: later calls to Append, Sync and Close return the same error, so a
  // broken file cannot be completed.
  Error Append(std::span<const uint8_t> bytes) override {
    if (!error_.Ok()) return error_;
    if (const int code = fs_.fault(WriteStep::Append, at_); code != 0) return fail("write", code);
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // A negative freeSpace_ means no limit. Otherwise what fits is written before the failure, as
    // on a full disk: 5 bytes into 3 free leave 3 written, Size() at 3 and ENOSPC.
    const bool fits = fs_.freeSpace_ < 0 || static_cast<int64_t>(text.size()) <= fs_.freeSpace_;
    if (!fits) text = text.substr(0, static_cast<size_t>(fs_.freeSpace_));
    fs_.grow(entry_.get(), text);
    size_ += static_cast<int64_t>(text.size());
    return fits ? Error() : fail("write", ENOSPC);
  }

  Error Sync() override {
    if (!error_.Ok()) return error_;
    fs_.beforeStep(WriteStep::Sync);
    if (const int code = fs_.fault(WriteStep::Sync, at_); code != 0) return fail("sync", code);
    fs_.writeLog_.push_back(StrCat("sync ", name_));
    fs_.afterStep(WriteStep::Sync);
    return Error();
  }

  Error Close() override {
    if (closed_) return Error();
    if (!error_.Ok()) return error_;
    // Runs before the checks below, so a test's action can take the name here and make the link
    // fail.
    fs_.beforeStep(WriteStep::Close);
    if (const int code = fs_.fault(WriteStep::Close, at_); code != 0) return fail("close", code);
    if (unnamed_) {
      // An unnamed file never replaces another. The error sticks and closed_ stays false, so the
      // destructor drops the contents.
      if (fs_.entries_.contains(at_)) return fail("link", EEXIST);
      fs_.entries_[at_] = entry_;
      fs_.touchDirectoryOf(at_);
      unnamed_ = false;
    }
    closed_ = true;
    --*fs_.openFiles_;
    fs_.writeLog_.push_back(StrCat("close ", name_));
    fs_.afterStep(WriteStep::Close);
    return Error();
  }

  const std::string& Name() const override { return name_; }
  int64_t Size() const override { return size_; }

 private:
  Error fail(std::string_view op, int code) {
    error_ = Error::PathError(op, name_, code);
    return error_;
  }

  // Held by reference, unlike the counters of a file open for reading: the file system must
  // outlive its writers.
  MemFileSystem& fs_;
  std::string name_;
  std::string at_;
  EntryPtr entry_;
  int64_t size_ = 0;
  bool closed_ = false;
  bool locked_ = false;
  bool unnamed_ = false;
  Error error_;
};

MemFileSystem::MemFileSystem() : openFiles_(std::make_shared<int>(0)), bytesRead_(std::make_shared<int64_t>(0)) {
  // The root has to exist before any lookup, because find starts from it without checking.
  add("/", Kind::Directory, "", {}, 0755);
}

// Puts a new entry with a new inode at `path`, taking the place of whatever had the name; files
// open on the old entry keep it. The path is used as written, with links on the way not followed.
MemFileSystem::EntryPtr MemFileSystem::add(const std::string& path, Kind kind, std::string_view bytes,
                                           MemFileOptions options, uint32_t mode) {
  const std::string at = absolute(path);
  // Makes the missing directories from the top down: for /a/b/c the slashes at 2 and 4 give /a and
  // then /a/b.
  for (size_t slash = at.find('/', 1); slash != std::string::npos; slash = at.find('/', slash + 1)) {
    EntryPtr& above = entries_[at.substr(0, slash)];
    if (above == nullptr) {
      above = std::make_shared<Entry>(Entry{Kind::Directory, "", {}, nextInode_++, 0755, 0});
      touch(above.get());
      if (slash > 1) touchDirectoryOf(at.substr(0, slash));
    }
  }
  EntryPtr entry = std::make_shared<Entry>(Entry{kind, std::string(bytes), options, nextInode_++, mode, 0});
  touch(entry.get());
  entries_[at] = entry;
  if (at != "/") touchDirectoryOf(at);
  return entry;
}

// `at` must be a key of the map, as links are not resolved here. A directory that does not exist
// is passed over.
void MemFileSystem::touchDirectoryOf(const std::string& at) {
  const auto it = entries_.find(DirectoryOf(at));
  if (it != entries_.end()) touch(it->second.get());
}

void MemFileSystem::AddFile(const std::string& path, std::string_view bytes, MemFileOptions options) {
  // Mode 0 in the options stands for the default. It is read here because the options are moved
  // from in the next call.
  const uint32_t mode = options.mode != 0 ? options.mode : 0644;
  add(path, Kind::File, bytes, std::move(options), mode);
}

void MemFileSystem::AddFifo(const std::string& path) { add(path, Kind::Fifo, "", {}, 0644); }

void MemFileSystem::AddDirectory(const std::string& path) { add(path, Kind::Directory, "", {}, 0755); }

void MemFileSystem::AddSymlink(const std::string& path, const std::string& target) {
  add(path, Kind::Symlink, target, {}, 0777);
}

void MemFileSystem::RemoveAll(const std::string& path) {
  const std::string at = absolute(path);
  // The slash at the end keeps a sibling out: removing /a takes /a/x but not /ab.
  const std::string below = at == "/" ? at : at + "/";
  // The root stays, as it does on any system.
  std::erase_if(entries_, [&](const auto& entry) {
    return entry.first != "/" && (entry.first == at || entry.first.starts_with(below));
  });
  if (at != "/") touchDirectoryOf(at);
}

void MemFileSystem::grow(Entry* entry, std::string_view bytes) {
  // An append of nothing must not count as a change.
  if (bytes.empty()) return;
  entry->bytes.append(bytes);
  // Cannot go below zero, which would lift the limit, because Append cuts the bytes to the free
  // space first.
  if (freeSpace_ >= 0) freeSpace_ -= static_cast<int64_t>(bytes.size());
  touch(entry);
}

// Stands for another process writing: it uses no free space, meets no fault and is not logged. A
// path that leads to no regular file is ignored.
void MemFileSystem::AppendToFile(const std::string& path, std::string_view bytes) {
  Result<EntryPtr> found = find(path);
  if (found.Ok() && found.Value()->kind == Kind::File) {
    found.Value()->bytes.append(bytes);
    touch(found.Value().get());
  }
}

void MemFileSystem::SetFileOptions(const std::string& path, MemFileOptions options) {
  Result<EntryPtr> found = find(path);
  // Assigned into the existing entry, so files already open get the new behaviour at their next
  // call. The entry's mode is kept apart and does not follow options.mode.
  if (found.Ok() && found.Value()->kind == Kind::File) found.Value()->options = std::move(options);
}

void MemFileSystem::TruncateFile(const std::string& path, size_t size) {
  Result<EntryPtr> found = find(path);
  if (found.Ok() && found.Value()->kind == Kind::File) {
    // A size beyond the present one extends the file with zero bytes.
    found.Value()->bytes.resize(size);
    touch(found.Value().get());
  }
}

// Only the stored bytes, without the hole; nullopt tells a missing file from an empty one.
std::optional<std::string> MemFileSystem::FileBytes(const std::string& path) const {
  Result<EntryPtr> found = find(path);
  if (!found.Ok() || found.Value()->kind != Kind::File) return std::nullopt;
  return found.Value()->bytes;
}

void MemFileSystem::SetWorkingDirectory(const std::string& path) {
  std::string resolved;
  // A directory that does not exist is kept by its cleaned path, and WorkingDirectory then fails
  // with ENOENT, as for one removed from under a process.
  workingDirectory_ = find(path, &resolved).Ok() ? resolved : absolute(path);
}

Result<std::string> MemFileSystem::WorkingDirectory() const {
  const auto it = entries_.find(workingDirectory_);
  if (it == entries_.end() || it->second->kind != Kind::Directory) return Error::FromErrno(ENOENT);
  return workingDirectory_;
}

// Works on the text alone: no link is resolved and nothing has to exist.
std::string MemFileSystem::absolute(std::string_view path) const {
  if (path.starts_with('/')) return CleanPath(path);
  return CleanPath(workingDirectory_ + "/" + std::string(path));
}

// Follows links, the last element's included. `resolved` gets the link-free path and is written
// only on success.
Result<MemFileSystem::EntryPtr> MemFileSystem::find(const std::string& path, std::string* resolved) const {
  // The system gives up after 40 links on one lookup.
  constexpr int maxLinks = 40;
  std::string pending = absolute(path);
  EntryPtr entry = entries_.at("/");
  int links = 0;
  // Walks `pending` one element at a time; a link replaces the part walked so far by its
  // target and the walk starts again.
  for (size_t end = 0; end < pending.size();) {
    // Each round takes one element more: /a/b looks up /a and then /a/b. For the root alone, end
    // goes straight to 1 and the key is / itself.
    end = pending.find('/', end + 1);
    if (end == std::string::npos) end = pending.size();
    // Checked before going below the entry, so /f/x under a regular file f gives ENOTDIR rather
    // than ENOENT.
    if (entry->kind != Kind::Directory) return Error::FromErrno(ENOTDIR);
    const auto it = entries_.find(pending.substr(0, end));
    if (it == entries_.end()) return Error::FromErrno(ENOENT);
    entry = it->second;
    if (entry->kind != Kind::Symlink) continue;
    // The 41st link fails, which is also what ends a cycle of links.
    if (++links > maxLinks) return Error::FromErrno(ELOOP);
    // A relative target counts from the link's own directory. For /a/l/x with l leading to b, end
    // is 4, linkDir is /a/ and the walk restarts on /a/b/x.
    const std::string linkDir = pending.substr(0, pending.rfind('/', end - 1) + 1);
    const std::string& target = entry->bytes;
    pending = CleanPath((target.starts_with('/') ? target : linkDir + target) + pending.substr(end));
    entry = entries_.at("/");
    end = 0;
  }
  if (resolved != nullptr) *resolved = pending;
  return entry;
}

// The key under which a name is or would be stored: the parent must exist and has its links
// resolved, while the last element may be missing or a link itself. If /l leads to /d, then /l/x
// gives /d/x. Calls that act on the name rather than on what it leads to need this instead of
// find.
Result<std::string> MemFileSystem::place(const std::string& path) const {
  const std::string at = absolute(path);
  if (at == "/") return Error::FromErrno(EBUSY);
  std::string dir;
  Result<EntryPtr> parent = find(DirectoryOf(at), &dir);
  if (!parent.Ok()) return parent.Err();
  if (parent.Value()->kind != Kind::Directory) return Error::FromErrno(ENOTDIR);
  return (dir == "/" ? "" : dir) + at.substr(at.rfind('/'));
}

Result<std::unique_ptr<File>> MemFileSystem::Open(const std::string& path) {
  Result<EntryPtr> found = find(path);
  if (!found.Ok()) return Error::PathError("open", path, found.Err().SystemCode());
  // Counts successful opens only, whereas Stat counts its failed calls as well.
  ++opens_;
  const EntryPtr& entry = found.Value();
  // These pointers address a member but own the whole entry, so a file removed or replaced while
  // open stays readable.
  return std::unique_ptr<File>(std::make_unique<MemFile>(path, std::shared_ptr<const std::string>(entry, &entry->bytes),
                                                         std::shared_ptr<const MemFileOptions>(entry, &entry->options),
                                                         infoOf(entry), openFiles_, bytesRead_));
}

FileInfo MemFileSystem::infoOf(const EntryPtr& found) const {
  const Entry& entry = *found;
  FileInfo info;
  // Links are the names that lead to this very entry: 2 after one AddHardLink, 0 for an entry no
  // longer named.
  info.links = static_cast<uint64_t>(
      std::count_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.second == found; }));
  info.owner = entry.owner;
  info.group = entry.group;
  info.modifiedTime = entry.modifiedTime;
  info.device = 1;
  info.inode = entry.inode;
  info.regular = entry.kind == Kind::File;
  info.directory = entry.kind == Kind::Directory;
  info.size = info.regular ? static_cast<int64_t>(entry.bytes.size()) + entry.options.holeBytes : 4096;
  info.mode = entry.mode;
  // This carries the entry's change stamp, not a clock reading; a time given to SetModifiedTime
  // goes into modifiedTime alone.
  info.modifiedNanos = static_cast<int64_t>(entry.changed);
  info.blockSize = entry.options.blockSize;
  return info;
}

Result<std::string> MemFileSystem::RealPath(const std::string& path) {
  std::string resolved;
  Result<EntryPtr> found = find(path, &resolved);
  if (!found.Ok()) return Error::PathError("realpath", path, found.Err().SystemCode());
  return resolved;
}

Result<std::string> MemFileSystem::ReadLink(const std::string& path) {
  // find would follow the link to its target, hence place.
  Result<std::string> at = place(path);
  if (!at.Ok()) return Error::PathError("readlink", path, at.Err().SystemCode());
  const auto it = entries_.find(at.Value());
  if (it == entries_.end()) return Error::PathError("readlink", path, ENOENT);
  if (it->second->kind != Kind::Symlink) return Error::PathError("readlink", path, EINVAL);
  return it->second->bytes;
}

Result<FileInfo> MemFileSystem::Stat(const std::string& path) {
  ++stats_;
  Result<EntryPtr> found = find(path);
  if (!found.Ok()) return Error::PathError("stat", path, found.Err().SystemCode());
  const Entry& entry = *found.Value();
  if (entry.options.statErrno != 0) return Error::PathError("stat", path, entry.options.statErrno);
  return infoOf(found.Value());
}

Result<std::vector<std::string>> MemFileSystem::ListDirectory(const std::string& path) {
  std::string dir;
  Result<EntryPtr> found = find(path, &dir);
  if (!found.Ok()) return Error::PathError("open", path, found.Err().SystemCode());
  if (found.Value()->kind != Kind::Directory) return Error::PathError("open", path, ENOTDIR);
  const std::string prefix = dir == "/" ? dir : dir + "/";
  std::vector<std::string> names;
  // The map's order keeps everything below the directory together, starting just after the prefix.
  // Below /d/ the keys /d/a, /d/a/x and /d/b yield a and b, since a remainder with a slash lies
  // deeper.
  for (auto it = entries_.upper_bound(prefix); it != entries_.end() && it->first.starts_with(prefix); ++it) {
    const std::string_view rest = std::string_view(it->first).substr(prefix.size());
    if (!rest.empty() && rest.find('/') == std::string_view::npos) names.emplace_back(rest);
  }
  return names;
}

// The first fault set for the step that matches decides, and it stays in force for later calls.
// `other` is a rename's second name, so a fault on either end strikes.
int MemFileSystem::fault(WriteStep step, const std::string& path, const std::string& other) const {
  for (const Fault& f : faults_) {
    if (f.step != step) continue;
    if (f.path.empty()) return f.code;
    const std::string at = absolute(f.path);
    const auto strikes = [&](const std::string& p) {
      const std::string target = absolute(p);
      // A fault on a file strikes its temporaries too: one set for /q/p also hits /q/p.tmp-1.
      return target == at || target.starts_with(at + ".tmp-");
    };
    if (strikes(path) || (!other.empty() && strikes(other))) return f.code;
  }
  return 0;
}

void MemFileSystem::FailWrites(WriteStep step, int code, const std::string& path) {
  faults_.push_back({step, code, path});
}

Result<std::unique_ptr<WritableFile>> MemFileSystem::CreateExclusive(const std::string& path, uint32_t mode) {
  // Comes before the lookups, so an action that creates the path makes this call fail with EEXIST.
  beforeStep(WriteStep::Create);
  if (const int code = fault(WriteStep::Create, path); code != 0) return Error::PathError("create", path, code);
  // Unlike AddFile, this requires the parent directory to exist.
  Result<std::string> at = place(path);
  if (!at.Ok()) return Error::PathError("create", path, at.Err().SystemCode());
  if (entries_.contains(at.Value())) return Error::PathError("create", path, EEXIST);
  EntryPtr entry = add(at.Value(), Kind::File, "", {}, mode & ~umask_);
  writeLog_.push_back(StrCat("create ", path));
  afterStep(WriteStep::Create);
  return std::unique_ptr<WritableFile>(std::make_unique<Writable>(*this, path, at.Value(), std::move(entry)));
}

Result<std::unique_ptr<WritableFile>> MemFileSystem::CreateTemporary(const std::string& path, uint32_t mode) {
  Result<std::unique_ptr<WritableFile>> created = FileSystem::CreateTemporary(path, mode);
  // The cast requires the inherited version to hand back a Writable, the type CreateExclusive
  // makes.
  if (created.Ok()) static_cast<Writable&>(*created.Value()).MakeTemporary(unnamedTemporaries_);
  return created;
}

Error MemFileSystem::RemoveStaleTemporaries(const std::string& path) {
  Result<std::string> at = place(path);
  if (!at.Ok()) return Error::PathError("open", DirectoryOf(path), at.Err().SystemCode());
  const std::string dir = DirectoryOf(path);
  const std::string base = at.Value().substr(at.Value().rfind('/') + 1);
  Result<std::vector<std::string>> names = ListDirectory(dir);
  if (!names.Ok()) return names.Err();
  // The names are a copy, so removing entries does not disturb the loop.
  for (const std::string& name : names.Value()) {
    const std::string stale = StrCat(dir == "/" ? "" : dir, "/", name);
    Result<EntryPtr> found = find(stale);
    // A lock count above zero means that a writer still holds the temporary; only unlocked regular
    // files go.
    if (IsTemporaryNameOf(name, base) && found.Ok() && found.Value()->kind == Kind::File && found.Value()->locks == 0) {
      (void)Remove(stale);
    }
  }
  return Error();
}

Error MemFileSystem::Rename(const std::string& from, const std::string& to) { return rename(from, to, true); }

Error MemFileSystem::rename(const std::string& from, const std::string& to, bool replace) {
  const auto failed = [&](int code) { return Error::PathError("rename", RenamePair(from, to), code); };
  // Must precede the lookups, as the action may change the map that the iterators below point
  // into.
  beforeStep(WriteStep::Rename);
  if (const int code = fault(WriteStep::Rename, from, to); code != 0) return failed(code);
  Result<std::string> source = place(from);
  Result<std::string> target = place(to);
  if (!source.Ok()) return failed(source.Err().SystemCode());
  if (!target.Ok()) return failed(target.Err().SystemCode());
  const auto it = entries_.find(source.Value());
  if (it == entries_.end()) return failed(ENOENT);
  const auto replaced = entries_.find(target.Value());
  // Decided before the same-name case, so RenameNoReplace onto the name itself fails while a plain
  // Rename succeeds without a log line.
  if (!replace && replaced != entries_.end()) return failed(EEXIST);
  if (source.Value() == target.Value()) return Error();
  // A copy of the pointer, which keeps the entry alive when its old name is erased.
  const EntryPtr moving = it->second;
  if (moving->kind == Kind::Directory) {
    // Enough for tests: a directory moves only to a free name, with everything under it.
    if (replaced != entries_.end()) return failed(replaced->second->kind == Kind::Directory ? ENOTEMPTY : ENOTDIR);
    // A directory cannot move below itself, as /a to /a/b would.
    if (target.Value().starts_with(source.Value() + "/")) return failed(EINVAL);
    const std::string below = source.Value() + "/";
    std::vector<std::pair<std::string, EntryPtr>> moved;
    for (auto e = entries_.lower_bound(below); e != entries_.end() && e->first.starts_with(below);) {
      // Keeps the part below the source: moving /a to /b turns /a/x into /b/x. The directory's own
      // key follows further down, together with plain files.
      moved.emplace_back(target.Value() + e->first.substr(source.Value().size()), e->second);
      e = entries_.erase(e);
    }
    for (auto& [name, entry] : moved) entries_[name] = std::move(entry);
  } else if (replaced != entries_.end() && replaced->second->kind == Kind::Directory) {
    return failed(EISDIR);
  }
  entries_.erase(source.Value());
  // Replaces the pointer, not the contents, so a reader open on the replaced file goes on with the
  // old bytes.
  entries_[target.Value()] = moving;
  touchDirectoryOf(source.Value());
  touchDirectoryOf(target.Value());
  writeLog_.push_back(StrCat("rename ", RenamePair(from, to)));
  afterStep(WriteStep::Rename);
  return Error();
}

Error MemFileSystem::RenameNoReplace(const std::string& from, const std::string& to) { return rename(from, to, false); }

// Takes away the name only, a link's own rather than its target's; open files and other hard links
// keep the entry.
Error MemFileSystem::Remove(const std::string& path) {
  if (const int code = fault(WriteStep::Remove, path); code != 0) return Error::PathError("remove", path, code);
  Result<std::string> at = place(path);
  if (!at.Ok()) return Error::PathError("remove", path, at.Err().SystemCode());
  const auto it = entries_.find(at.Value());
  if (it == entries_.end()) return Error::PathError("remove", path, ENOENT);
  if (it->second->kind == Kind::Directory) return Error::PathError("remove", path, EISDIR);
  entries_.erase(it);
  touchDirectoryOf(at.Value());
  writeLog_.push_back(StrCat("remove ", path));
  return Error();
}

Error MemFileSystem::MakeDirectory(const std::string& path) {
  if (const int code = fault(WriteStep::MakeDirectory, path); code != 0) return Error::PathError("mkdir", path, code);
  Result<std::string> at = place(path);
  if (!at.Ok()) return Error::PathError("mkdir", path, at.Err().SystemCode());
  if (entries_.contains(at.Value())) return Error::PathError("mkdir", path, EEXIST);
  add(at.Value(), Kind::Directory, "", {}, 0755);
  writeLog_.push_back(StrCat("mkdir ", path));
  return Error();
}

// Changes no entry; its log line lets a test check that the directory was synced after a rename.
Error MemFileSystem::SyncDirectory(const std::string& path) {
  beforeStep(WriteStep::SyncDirectory);
  if (const int code = fault(WriteStep::SyncDirectory, path); code != 0) return Error::PathError("sync", path, code);
  Result<EntryPtr> found = find(path);
  if (!found.Ok()) return Error::PathError("open", path, found.Err().SystemCode());
  if (found.Value()->kind != Kind::Directory) return Error::PathError("open", path, ENOTDIR);
  writeLog_.push_back(StrCat("syncdir ", path));
  afterStep(WriteStep::SyncDirectory);
  return Error();
}

Error MemFileSystem::ChangeOwner(const std::string& path, uint32_t owner, uint32_t group) {
  if (const int code = fault(WriteStep::ChangeOwner, path); code != 0) return Error::PathError("chown", path, code);
  Result<EntryPtr> found = find(path);
  if (!found.Ok()) return Error::PathError("chown", path, found.Err().SystemCode());
  found.Value()->owner = owner;
  found.Value()->group = group;
  writeLog_.push_back(StrCat("chown ", path));
  return Error();
}

Error MemFileSystem::ChangeMode(const std::string& path, uint32_t mode) {
  // Uses ChangeOwner's step, so a fault set for that one strikes here as well.
  if (const int code = fault(WriteStep::ChangeOwner, path); code != 0) return Error::PathError("chmod", path, code);
  Result<EntryPtr> found = find(path);
  if (!found.Ok()) return Error::PathError("chmod", path, found.Err().SystemCode());
  // Keeps the permission, set-id and sticky bits and drops a file type: 0100644 becomes 0644.
  found.Value()->mode = mode & 07777;
  writeLog_.push_back(StrCat("chmod ", path));
  return Error();
}

Result<FileOpeners> MemFileSystem::Openers(const std::string& path) {
  Result<EntryPtr> found = find(path);
  if (!found.Ok()) return Error::PathError("stat", path, found.Err().SystemCode());
  const std::vector<int64_t>& holders = found.Value()->openers;
  std::map<int64_t, uint32_t> all = processes_;
  // emplace leaves known processes with their user; a holder not listed in processes_ is taken to
  // be the viewer's own.
  for (const int64_t pid : holders) all.emplace(pid, user_);
  FileOpeners openers;
  openers.viewer = user_;
  openers.unlisted = unlisted_ && user_ != 0;
  std::map<uint32_t, int64_t> hidden;
  for (const auto& [pid, user] : all) {
    // A viewer other than root cannot look into other users' processes, so these are counted by
    // user whether or not they hold the file. For viewer 1000 with processes 5 (user 1000), 7 and
    // 8 (user 0) and holder 5, pids is {5} and hidden has user 0 with 2.
    if (user_ != 0 && user != user_) {
      // When processes are unlisted, the viewer cannot even count them.
      if (!openers.unlisted) ++hidden[user];
    } else if (std::find(holders.begin(), holders.end(), pid) != holders.end()) {
      openers.pids.push_back(pid);
    }
  }
  for (const auto& [user, processes] : hidden) {
    const auto name = userNames_.find(user);
    openers.hidden.push_back({user, name == userNames_.end() ? "" : name->second, processes});
  }
  return openers;
}

// Both names share one entry, so writes, owner, mode and locks show through either. `existing`
// must be there, and the directory of `path` is not created.
void MemFileSystem::AddHardLink(const std::string& path, const std::string& existing) {
  Result<EntryPtr> found = find(existing);
  assert(found.Ok());
  const std::string at = absolute(path);
  entries_[at] = found.Value();
  touchDirectoryOf(at);
}

// Setup without a log line or a fault, unlike ChangeOwner.
void MemFileSystem::SetOwner(const std::string& path, uint32_t owner, uint32_t group) {
  Result<EntryPtr> found = find(path);
  assert(found.Ok());
  found.Value()->owner = owner;
  found.Value()->group = group;
}

void MemFileSystem::SetModifiedTime(const std::string& path, int64_t nanosSinceEpoch) {
  Result<EntryPtr> found = find(path);
  assert(found.Ok());
  found.Value()->modifiedTime = nanosSinceEpoch;
}

void MemFileSystem::SetOpeners(const std::string& path, std::vector<int64_t> pids) {
  Result<EntryPtr> found = find(path);
  assert(found.Ok());
  std::sort(pids.begin(), pids.end());
  // Replaces the whole list; an empty one means that nobody holds the file.
  found.Value()->openers = std::move(pids);
}

void MemFileSystem::AfterWriteStep(WriteStep step, std::function<void()> action) {
  stepActions_.push_back({step, false, std::move(action)});
}

void MemFileSystem::BeforeWriteStep(WriteStep step, std::function<void()> action) {
  stepActions_.push_back({step, true, std::move(action)});
}

// Runs at most one action per call, the earliest registered that matches, and only once: two
// actions for the same step serve its first and second occurrence.
void MemFileSystem::runAction(WriteStep step, bool before) {
  for (auto it = stepActions_.begin(); it != stepActions_.end(); ++it) {
    if (it->step != step || it->before != before) continue;
    // Taken out first: the action may write, and so come back here.
    std::function<void()> action = std::move(it->action);
    // Erased before the call because an action that registers another changes the vector, which
    // would leave `it` invalid; hence also the return straight after.
    stepActions_.erase(it);
    action();
    return;
  }
}

class MemFileSystem::MemLock final : public FileLock {
 public:
  // Holds the entry rather than the path, so the count is released properly even after a rename or
  // removal.
  explicit MemLock(EntryPtr entry) : entry_(std::move(entry)) { ++entry_->locks; }
  ~MemLock() override { --entry_->locks; }
  MemLock(const MemLock&) = delete;
  MemLock& operator=(const MemLock&) = delete;

 private:
  EntryPtr entry_;
};

Result<std::unique_ptr<FileLock>> MemFileSystem::Lock(const std::string& path) {
  Result<EntryPtr> found = find(path);
  if (!found.Ok()) return Error::PathError("lock", path, found.Err().SystemCode());
  // The count is shared with temporaries being written and with other hard links, so any of them
  // makes this fail at once instead of waiting.
  if (found.Value()->locks > 0) return Error::PathError("lock", path, EWOULDBLOCK);
  return std::unique_ptr<FileLock>(std::make_unique<MemLock>(found.Value()));
}

uint64_t MemFileSystem::ChangeStamp(const std::string& path) const {
  Result<EntryPtr> found = find(path);
  // 0 stands for a path that leads nowhere.
  return found.Ok() ? found.Value()->changed : 0;
}

}  // namespace kvd::testing
