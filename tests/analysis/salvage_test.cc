/*
 * Checks Salvage, which takes the result of an earlier check of a damaged queue file and writes a
 * copy with the header block and the intact records into another directory. The check must come
 * first, because it keeps the queue file open and the copy is read from that. The copy is
 * completed before the position file is begun, and each goes through a temporary name, so a
 * failure can leave the copy alone but not a position file without its copy. Tests on real files
 * compare bytes and kvd-dump listings; tests of faults and races use an in-memory file system.
 */
#include "kvd/analysis/salvage.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvd/testing/files.h"
#include "kvd/testing/listing.h"
#include "kvd/testing/mem_file_system.h"
#include "kvd/testing/queue_file.h"
#include "tests/support/run_command.h"

namespace kvd {
namespace {

using testing::ExampleHeaderBlock;
using testing::exampleHeaderBlockSize;
using testing::Listing;
using testing::PositionFile;
using testing::ReadFileBytes;
using testing::Record;
using testing::RecordOffset;
using testing::TempDir;

constexpr const char* queueName = "s.d.m.1.log";
constexpr const char* positionName = "s.d.m.1.pos";

// Salvage works from the result of this check, so the tests begin with it. The time is pinned so
// that every run passes the same one.
QueueFileCheck check(FileSystem& fs, const std::string& path, std::vector<std::string> positionFiles = {}) {
  CheckOptions options;
  options.positionFiles = std::move(positionFiles);
  options.now = 1700000000;
  return CheckQueueFile(fs, path, options);
}

// `text` with the random part of every temporary name replaced by "*".
std::string anyTemporary(const std::string& text) {
  // Only sixteen lower-case hex digits match, so a temporary name of another form stays as it is
  // and fails the comparison. Static, to compile the pattern once.
  static const std::regex random(R"(\.tmp-[0-9a-f]{16})");
  return std::regex_replace(text, random, ".tmp-*");
}

std::vector<std::string> namesIn(FileSystem& fs, const std::string& dir) {
  // Sorted below, so that comparisons do not depend on the order in which a file system lists
  // names. The directory has to be readable, as Value() is taken without a test for an error.
  std::vector<std::string> names = fs.ListDirectory(dir).Value();
  std::sort(names.begin(), names.end());
  return names;
}

// A file's bytes and modification time, to see that salvaging left it alone.
struct Snapshot {
  std::string bytes;
  int64_t mtimeSeconds = 0;
  // Nanoseconds show a rewrite with the same bytes within the same second.
  int64_t mtimeNanoseconds = 0;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const std::string& path) {
  // Zeroed, so that the times are defined even after a failed stat, which is reported but does not
  // stop the test.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {ReadFileBytes(path), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// What kvd-dump lists for the file at `path`, records only.
std::string listing(const std::string& path) {
  // The tests expect the dump to stop at the first break, so for a damaged file this gives the
  // first run only, and for a salvaged copy every record in it.
  testing::TestEnv env = testing::DiskEnv();
  const testing::Outcome o = testing::RunKvdDump({"-file", path, "-header=false", "-pretty=false"}, env);
  EXPECT_EQ(o.status, 0) << o.err;
  return o.out;
}

// A queue file's pieces after the header block, each an intact record that the copy keeps
// or bytes that it drops.
struct Piece {
  std::string bytes;
  // The payload of a kept record; unset for bytes that are dropped.
  std::optional<std::string> kept;
};

// The framed bytes go into the file, the bare payload into the expected listing.
Piece keep(const std::string& payload) { return {Record(payload), payload}; }
Piece drop(std::string bytes) { return {std::move(bytes), std::nullopt}; }

// Each case is a list of pieces from which the damaged file, the expected copy and both expected
// listings are built, so they cannot drift apart. In the case with several breaks, a, b~, bb and c
// are kept while junk1 and junk22 are dropped, so the report must say 4 records kept and 5 + 6 =
// 11 bytes dropped. Payloads that contain a tilde make sure that marker bytes inside a record are
// not taken for the start of a new one.
TEST(SalvageTest, CopyHoldsTheHeaderAndEveryIntactRecordInOrder) {
  // A prefix that claims a 2-byte payload, inside the damaged bytes: its record is followed
  // by neither the end nor a valid prefix, so resynchronising must not stop there.
  const std::string falsePrefix = std::string("#~\0\0\0\x02~zz#", 11);
  // Byte 5 is the last of the six before the payload, so the prefix is spoilt while the record
  // keeps its length of 9 bytes.
  std::string badEnd = Record("ccc");
  badEnd[5] = 'X';
  const struct {
    const char* label;
    std::vector<Piece> pieces;
  } cases[] = {
      {"damage between runs", {keep("a"), keep("bb"), drop("XXXXXXXX"), keep("ccc"), keep("dddd")}},
      {"damage in the first record", {drop("?" + Record("a").substr(1)), keep("b"), keep("c")}},
      {"damage in the last record", {keep("a"), keep("b"), drop(badEnd)}},
      {"several breaks", {keep("a"), drop("junk1"), keep("b~"), keep("bb"), drop("junk22"), keep("c")}},
      {"resync past a false marker in the damage", {keep("a~b~c"), drop(falsePrefix), keep("~d~")}},
      {"torn tail", {keep("a"), keep("b"), drop(Record("bcdef").substr(0, 8))}},
      {"zero tail", {keep("a"), drop(std::string(64, '\0'))}},
      {"nothing intact", {drop("XYZ")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir in;
    TempDir out;
    std::string bytes = ExampleHeaderBlock();
    std::string want = ExampleHeaderBlock();
    std::vector<std::string> kept;
    std::vector<std::string> firstRun;
    bool broken = false;
    for (const Piece& p : c.pieces) {
      bytes += p.bytes;
      // Once a piece has been dropped, broken stays set, and later records go into kept but no
      // longer into firstRun.
      broken = broken || !p.kept;
      if (!p.kept) continue;
      want += p.bytes;
      kept.push_back(*p.kept);
      if (!broken) firstRun.push_back(*p.kept);
    }
    const std::string path = in.Write(queueName, bytes);
    // Taken before the check, so that the comparison at the end covers the check, the salvage and
    // the dump alike.
    const Snapshot before = snapshot(path);

    const QueueFileCheck checked = check(OSFileSystem(), path);
    ASSERT_TRUE(NeedsSalvage(checked));
    const SalvageReport report = Salvage(OSFileSystem(), checked, out.Path());
    ASSERT_TRUE(report.err.Ok()) << report.err.Message();

    EXPECT_TRUE(report.copied);
    EXPECT_EQ(report.copyPath, out.Path() + "/" + queueName);
    // One name only: no temporary file may be left behind.
    EXPECT_EQ(OSFileSystem().ListDirectory(out.Path()).Value(), std::vector<std::string>{queueName});
    EXPECT_EQ(ReadFileBytes(report.copyPath), want);
    EXPECT_EQ(report.keptRecords, static_cast<int64_t>(kept.size()));
    EXPECT_EQ(report.keptBytes, static_cast<int64_t>(want.size()));
    EXPECT_EQ(report.droppedBytes, static_cast<int64_t>(bytes.size() - want.size()));
    // No position file was given to the check, so none is written.
    EXPECT_EQ(report.positionPath, "");
    // The copy lists every intact record, the original's listing first.
    EXPECT_EQ(listing(report.copyPath), Listing().AddAll(kept).Text());
    EXPECT_EQ(listing(path), Listing().AddAll(firstRun).Text());
    EXPECT_EQ(snapshot(path), before);
  }
}

TEST(SalvageTest, CleanFileNeedsNoCopy) {
  TempDir in;
  const std::string path = in.Write(queueName, testing::QueueFile({"a", "b"}));
  // Nothing would be dropped, so a copy would only equal the original.
  EXPECT_FALSE(NeedsSalvage(check(OSFileSystem(), path)));
  const std::string unreadable = in.Write("u.d.m.1.log", "\x00\x00");
  EXPECT_FALSE(NeedsSalvage(check(OSFileSystem(), unreadable)));
}

// Everything dropped lies after the first run, so that run keeps its place in the copy and an
// offset on one of its boundaries stays valid unchanged. The count is taken from the records:
// after two it is 2, even where the position file says 7. An offset inside a record or beyond the
// first run is not translated; no position file is written then, and that is not an error.
TEST(SalvageTest, PositionOnABoundaryIsTranslated) {
  const std::vector<std::string> firstRun = {"a", "bb", "ccc"};
  // 23 + 7 + 8 = 38, the start of the third record.
  const int64_t afterTwo = RecordOffset(firstRun, 2);
  const struct {
    const char* label;
    int64_t offset;
    uint32_t processed;
    // The position file in the copy's directory, or "" for none.
    std::string want;
  } cases[] = {
      {"ok", afterTwo, 2, PositionFile(afterTwo, 2)},
      {"count mismatch is corrected", afterTwo, 7, PositionFile(afterTwo, 2)},
      {"at the start", exampleHeaderBlockSize, 0, PositionFile(exampleHeaderBlockSize, 0)},
      {"not on a boundary", afterTwo + 1, 2, ""},
      {"past the first run", RecordOffset(firstRun, 3) + 3, 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir in;
    TempDir out;
    const std::string path = in.Write(queueName, testing::QueueFile(firstRun) + "junk" + Record("d"));
    const std::string position = in.Write(positionName, PositionFile(c.offset, c.processed));
    const Snapshot before = snapshot(position);

    const SalvageReport report = Salvage(OSFileSystem(), check(OSFileSystem(), path, {position}), out.Path());
    ASSERT_TRUE(report.err.Ok()) << report.err.Message();
    const std::string translated = out.Path() + "/" + positionName;
    if (c.want.empty()) {
      EXPECT_EQ(report.positionPath, "");
      EXPECT_FALSE(std::filesystem::exists(translated));
    } else {
      EXPECT_EQ(report.positionPath, translated);
      EXPECT_EQ(ReadFileBytes(translated), c.want);
    }
    EXPECT_EQ(snapshot(position), before);
  }
}

// Both salvages run from the same check. The copy and the position file fail separately: err and
// copied speak for the copy, positionErr and positionPath for the position file.
TEST(SalvageTest, NeverOverwrites) {
  TempDir in;
  TempDir out;
  const std::string path = in.Write(queueName, testing::QueueFile({"a", "b"}) + "junk");
  const std::string position = in.Write(positionName, PositionFile(exampleHeaderBlockSize, 0));
  const QueueFileCheck checked = check(OSFileSystem(), path, {position});

  // An existing copy: nothing is written.
  const std::string oldCopy = out.Write(queueName, "old copy");
  SalvageReport report = Salvage(OSFileSystem(), checked, out.Path());
  // The error gives the final name, not a temporary one.
  EXPECT_EQ(report.err.Message(), "create " + oldCopy + ": file exists");
  EXPECT_FALSE(report.copied);
  EXPECT_EQ(ReadFileBytes(oldCopy), "old copy");
  EXPECT_EQ(namesIn(OSFileSystem(), out.Path()), std::vector<std::string>{queueName});

  // An existing position file: the copy is made and kept, the position file left alone,
  // and the report tells the two apart.
  std::filesystem::remove(oldCopy);
  const std::string oldPosition = out.Write(positionName, "old position");
  report = Salvage(OSFileSystem(), checked, out.Path());
  EXPECT_TRUE(report.err.Ok()) << report.err.Message();
  EXPECT_TRUE(report.copied);
  EXPECT_EQ(report.positionErr.Message(), "create " + oldPosition + ": file exists");
  EXPECT_EQ(report.positionPath, "");
  EXPECT_EQ(ReadFileBytes(oldPosition), "old position");
  EXPECT_EQ(ReadFileBytes(report.copyPath), testing::QueueFile({"a", "b"}));
  EXPECT_EQ(namesIn(OSFileSystem(), out.Path()), (std::vector<std::string>{queueName, positionName}));
}

// Another writer that takes a name in the copy's directory while the copy is written, just
// before the copy would be given that name.
class NameTakenMeanwhile final : public FileSystem {
 public:
  // Holds the wrapped file system by reference, so it must not outlive it.
  NameTakenMeanwhile(testing::MemFileSystem& fs, std::string taken) : fs_(fs), taken_(std::move(taken)) {}
  Result<std::unique_ptr<File>> Open(const std::string& path) override { return fs_.Open(path); }
  Result<FileInfo> Stat(const std::string& path) override { return fs_.Stat(path); }
  Result<std::vector<std::string>> ListDirectory(const std::string& path) override { return fs_.ListDirectory(path); }
  Result<std::string> RealPath(const std::string& path) override { return fs_.RealPath(path); }
  Result<std::unique_ptr<WritableFile>> CreateExclusive(const std::string& path, uint32_t mode) override {
    return fs_.CreateExclusive(path, mode);
  }
  // The name is taken here, after any earlier test for its existence, so only the rename's own
  // refusal to replace can protect the other writer's file. Renames to other names pass straight
  // through.
  Error RenameNoReplace(const std::string& from, const std::string& to) override {
    if (to == taken_) fs_.AddFile(to, "theirs");
    return fs_.RenameNoReplace(from, to);
  }
  Error Remove(const std::string& path) override { return fs_.Remove(path); }
  Error SyncDirectory(const std::string& path) override { return fs_.SyncDirectory(path); }

 private:
  testing::MemFileSystem& fs_;
  std::string taken_;
};

// The loop takes first the copy's name, then the position file's. Losing the copy's name ends the
// salvage before a position file appears; losing the position file's name keeps the finished copy.
// Either way the error reads like that for a name that existed from the start, though here it is
// the rename that is refused.
TEST(SalvageTest, ANameTakenWhileTheCopyIsWrittenIsLeftToItsOwner) {
  const std::string copy = std::string("/out/") + queueName;
  const std::string position = std::string("/out/") + positionName;
  for (const std::string& taken : {copy, position}) {
    SCOPED_TRACE(taken);
    testing::MemFileSystem mem;
    mem.AddFile("/q/s.d.m.1.log", testing::QueueFile({"a", "b"}) + "junk");
    mem.AddFile("/q/s.d.m.1.pos", PositionFile(exampleHeaderBlockSize, 0));
    mem.AddDirectory("/out");
    const QueueFileCheck checked = check(mem, "/q/s.d.m.1.log", {"/q/s.d.m.1.pos"});
    // The check runs on mem directly; only the salvage goes through the wrapper and meets the
    // taken name.
    NameTakenMeanwhile fs(mem, taken);
    const SalvageReport report = Salvage(fs, checked, "/out");
    const std::string exists = "create " + taken + ": file exists";
    EXPECT_EQ(mem.FileBytes(taken), "theirs");
    if (taken == copy) {
      EXPECT_EQ(report.err.Message(), exists);
      EXPECT_FALSE(report.copied);
      EXPECT_EQ(namesIn(mem, "/out"), std::vector<std::string>{queueName});
    } else {
      EXPECT_TRUE(report.copied);
      EXPECT_EQ(report.positionErr.Message(), exists);
      EXPECT_EQ(mem.FileBytes(copy), testing::QueueFile({"a", "b"}));
      EXPECT_EQ(namesIn(mem, "/out"), (std::vector<std::string>{queueName, positionName}));
    }
  }
}

// The copy comes from the file the check read, held open since: a name that names another
// file by then makes no difference, and a change in place makes no copy.
TEST(SalvageTest, CopiesTheFileThatWasCheckedOrNothing) {
  const std::string path = "/q/s.d.m.1.log";
  // The first run ends at 57 and the junk at 61, so with the last record the file is 68 bytes
  // long.
  const std::string bytes = testing::QueueFile({"a", "bb", "ccc", "dddd"}) + "junk" + Record("e");
  const std::string copied = testing::QueueFile({"a", "bb", "ccc", "dddd", "e"});
  const std::string changed = path + ": file changed while salvaging";
  std::string otherHeader = bytes;
  otherHeader[5] = '\x02';  // the version, 1 in the example header
  std::string otherRecord = bytes;
  // Spoils the first byte of the first record. The file keeps its length, so its size alone does
  // not give the change away.
  otherRecord[exampleHeaderBlockSize] = 'X';

  const struct {
    const char* label;
    // Applied between the check and the salvage.
    std::function<void(testing::MemFileSystem&)> change;
    std::string wantError;  // empty for a copy of `copied`
  } cases[] = {
      {"renamed over by a file of the same shape",
       [&](testing::MemFileSystem& fs) {
         // AddFile puts another file under the name, while the one that the check holds open keeps
         // its bytes.
         fs.AddFile(path, testing::QueueFile({"A", "BB", "CCC", "DDDD"}) + "JUNK" + Record("E"));
       },
       ""},
      {"removed", [&](testing::MemFileSystem& fs) { (void)fs.Remove(path); }, ""},
      {"appended to: the copy stops where the check did",
       [&](testing::MemFileSystem& fs) { fs.AppendToFile(path, Record("appended")); }, ""},
      {"cut short", [&](testing::MemFileSystem& fs) { fs.TruncateFile(path, 40); }, changed},
      {"header block rewritten",
       [&](testing::MemFileSystem& fs) {
         // Truncating and appending alters the very file that the check holds open, unlike AddFile
         // above.
         fs.TruncateFile(path, 0);
         fs.AppendToFile(path, otherHeader);
       },
       changed},
      {"a record rewritten",
       [&](testing::MemFileSystem& fs) {
         fs.TruncateFile(path, 0);
         fs.AppendToFile(path, otherRecord);
       },
       changed},
      {"a read fails that did not",
       [&](testing::MemFileSystem& fs) { fs.SetFileOptions(path, {.maxRead = 4, .failReadAt = 39, .readErrno = EIO}); },
       "read /q/s.d.m.1.log: input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::MemFileSystem fs;
    fs.AddFile(path, bytes);
    fs.AddDirectory("/out");
    const QueueFileCheck checked = check(fs, path);
    c.change(fs);
    const SalvageReport report = Salvage(fs, checked, "/out");
    const std::string copy = std::string("/out/") + queueName;
    EXPECT_EQ(report.err.Message(), c.wantError);
    EXPECT_EQ(report.copied, c.wantError.empty());
    // A name that does not exist gives nullopt, so a failed salvage must leave no copy at all, not
    // even a partial one.
    EXPECT_EQ(fs.FileBytes(copy), c.wantError.empty() ? std::optional(copied) : std::nullopt);
    EXPECT_EQ(namesIn(fs, "/out"),
              c.wantError.empty() ? std::vector<std::string>{queueName} : std::vector<std::string>{});
    EXPECT_EQ(fs.OpenFiles(), 1);  // the queue file, held by the check
  }
}

// Every file is on disk, its name too, before the salvage counts as done; a copy or a
// position file that fails on the way is removed, temporary name and all, and what was
// complete before it stays.
TEST(SalvageTest, FailedWritesLeaveOnlyWholeFiles) {
  const std::string bytes = testing::QueueFile({"a", "bb"}) + "junk" + Record("c");
  const std::string copy = std::string("/out/") + queueName;
  const std::string position = std::string("/out/") + positionName;
  const std::string wantCopy = testing::QueueFile({"a", "bb", "c"});

  using testing::WriteStep;
  const struct {
    const char* label;
    // The step that fails; where path is empty no fault is set and this value is not used.
    WriteStep step;
    std::string path;  // where the fault strikes; empty for no fault
    // No case expects both errors: a fault in the copy, or in the sync of the directory after it,
    // ends the salvage before the position file is begun.
    std::string wantError;
    std::string wantPositionError;
    bool copyStays;
    bool positionStays;
  } cases[] = {
      {"no fault", WriteStep::Create, "", "", "", true, true},
      {"copy not created", WriteStep::Create, copy, "create /out/s.d.m.1.log.tmp-*: permission denied", "", false,
       false},
      {"copy not written", WriteStep::Append, copy, "write /out/s.d.m.1.log.tmp-*: input/output error", "", false,
       false},
      {"copy not synced", WriteStep::Sync, copy, "sync /out/s.d.m.1.log.tmp-*: input/output error", "", false, false},
      {"copy not closed", WriteStep::Close, copy, "close /out/s.d.m.1.log.tmp-*: input/output error", "", false, false},
      {"copy not renamed", WriteStep::Rename, copy,
       "rename /out/s.d.m.1.log.tmp-* to /out/s.d.m.1.log: input/output error", "", false, false},
      {"directory not synced", WriteStep::SyncDirectory, "/out", "sync /out: input/output error", "", false, false},
      {"position not created", WriteStep::Create, position, "", "create /out/s.d.m.1.pos.tmp-*: permission denied",
       true, false},
      {"position not synced", WriteStep::Sync, position, "", "sync /out/s.d.m.1.pos.tmp-*: input/output error", true,
       false},
      {"position not closed", WriteStep::Close, position, "", "close /out/s.d.m.1.pos.tmp-*: input/output error", true,
       false},
      {"position not renamed", WriteStep::Rename, position, "",
       "rename /out/s.d.m.1.pos.tmp-* to /out/s.d.m.1.pos: input/output error", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::MemFileSystem fs;
    fs.AddFile("/q/s.d.m.1.log", bytes);
    fs.AddFile("/q/s.d.m.1.pos", PositionFile(exampleHeaderBlockSize, 0));
    fs.AddDirectory("/out");
    const QueueFileCheck checked = check(fs, "/q/s.d.m.1.log", {"/q/s.d.m.1.pos"});
    // Set after the check, so that only the salvage meets the fault. It is registered under the
    // final name, though most of the expected messages give the temporary one. A failed create
    // reads as permission denied, the other steps as an input/output error.
    if (!c.path.empty()) fs.FailWrites(c.step, c.step == WriteStep::Create ? EACCES : EIO, c.path);

    const SalvageReport report = Salvage(fs, checked, "/out");
    EXPECT_EQ(anyTemporary(report.err.Message()), c.wantError);
    EXPECT_EQ(anyTemporary(report.positionErr.Message()), c.wantPositionError);
    EXPECT_EQ(report.copied, c.copyStays);
    EXPECT_EQ(fs.FileBytes(copy), c.copyStays ? std::optional(wantCopy) : std::nullopt);
    EXPECT_EQ(fs.FileBytes(position),
              c.positionStays ? std::optional(PositionFile(exampleHeaderBlockSize, 0)) : std::nullopt);
    EXPECT_EQ(report.positionPath, c.positionStays ? position : "");
    std::vector<std::string> want;
    if (c.copyStays) want.push_back(queueName);
    if (c.positionStays) want.push_back(positionName);
    EXPECT_EQ(namesIn(fs, "/out"), want);
    EXPECT_EQ(fs.OpenFiles(), 1);  // the queue file, held by the check
    if (c.path.empty()) {
      std::vector<std::string> log;
      // The order is the point here: the data is synced before the rename gives it its final name,
      // and the directory after, so that the name is on disk too. The position file is started
      // only when the copy is through all five steps. The expected log has no entries for appends.
      for (const std::string& step : fs.WriteLog()) log.push_back(anyTemporary(step));
      const std::string copyTemp = copy + ".tmp-*";
      const std::string positionTemp = position + ".tmp-*";
      EXPECT_EQ(
          log, (std::vector<std::string>{"create " + copyTemp, "sync " + copyTemp, "close " + copyTemp,
                                         "rename " + copyTemp + " to " + copy, "syncdir /out", "create " + positionTemp,
                                         "sync " + positionTemp, "close " + positionTemp,
                                         "rename " + positionTemp + " to " + position, "syncdir /out"}));
    }
  }
}

TEST(SalvageTest, FullDiskLeavesNoCopy) {
  // Room for the header block and a little more: the disk fills in the middle of a record,
  // whether or not the writes are gathered first.
  for (const int64_t room : {int64_t{0}, exampleHeaderBlockSize + 3}) {
    // With 26 bytes the space runs out three bytes into the first record, which spans 23 to 30;
    // with 0 not even the header block fits.
    SCOPED_TRACE(room);
    testing::MemFileSystem fs;
    fs.AddFile("/q/s.d.m.1.log", testing::QueueFile({"a", "bb"}) + "junk");
    fs.AddDirectory("/out");
    const QueueFileCheck checked = check(fs, "/q/s.d.m.1.log");
    // Set after the setup and the check, so that only the salvage's own writes meet the full disk.
    fs.SetFreeSpace(room);
    const SalvageReport report = Salvage(fs, checked, "/out");
    EXPECT_EQ(anyTemporary(report.err.Message()), "write /out/s.d.m.1.log.tmp-*: no space left on device");
    EXPECT_FALSE(report.copied);
    EXPECT_EQ(namesIn(fs, "/out"), std::vector<std::string>{});
    EXPECT_EQ(fs.OpenFiles(), 1);  // the queue file, held by the check
  }
}

// A copy of a queue file kept from other users is kept from them too, and so is its
// position file, each with the bits of the file it copies.
TEST(SalvageTest, CopiesAreNoWiderOpenThanTheirOriginals) {
  // A copy asks for its original's permission bits, and the umask may take away more: 0660 less
  // 022 leaves 0640, while 0400 has nothing to lose. 04755 comes out as 0755, since the
  // set-user-ID bit is not carried over.
  const struct {
    const char* label;
    uint32_t queueMode;
    uint32_t positionMode;
    // Under the in-memory file system's umask, 022.
    uint32_t wantQueue;
    uint32_t wantPosition;
  } cases[] = {
      {"private", 0600, 0600, 0600, 0600},
      {"each its own", 0640, 0600, 0640, 0600},
      {"the umask narrows further", 0400, 0660, 0400, 0640},
      {"no special bits", 04755, 0644, 0755, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::MemFileSystem fs;
    fs.AddFile("/q/s.d.m.1.log", testing::QueueFile({"a"}) + "junk", {.mode = c.queueMode});
    fs.AddFile("/q/s.d.m.1.pos", PositionFile(exampleHeaderBlockSize, 0), {.mode = c.positionMode});
    fs.AddDirectory("/out");
    const SalvageReport report = Salvage(fs, check(fs, "/q/s.d.m.1.log", {"/q/s.d.m.1.pos"}), "/out");
    ASSERT_TRUE(report.copied) << report.err.Message();
    ASSERT_EQ(report.positionPath, std::string("/out/") + positionName) << report.positionErr.Message();
    EXPECT_EQ(fs.Stat(report.copyPath).Value().mode, c.wantQueue);
    EXPECT_EQ(fs.Stat(report.positionPath).Value().mode, c.wantPosition);
  }

  // The system's file system, whatever the umask allows beyond them.
  TempDir in;
  TempDir out;
  const std::string path = in.Write(queueName, testing::QueueFile({"a"}) + "junk");
  const std::string position = in.Write(positionName, PositionFile(exampleHeaderBlockSize, 0));
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(position.c_str(), 0600), 0);
  // With the umask cleared, the mode given when the files are created is all that keeps other
  // users out. The umask belongs to the whole process, and a failed ASSERT leaves the function at
  // once, so the old value is put back before the first one.
  const mode_t umask = ::umask(0);
  const SalvageReport report = Salvage(OSFileSystem(), check(OSFileSystem(), path, {position}), out.Path());
  ::umask(umask);
  ASSERT_TRUE(report.copied) << report.err.Message();
  EXPECT_EQ(OSFileSystem().Stat(report.copyPath).Value().mode, 0600u);
  EXPECT_EQ(OSFileSystem().Stat(report.positionPath).Value().mode, 0600u);
}

}  // namespace
}  // namespace kvd
