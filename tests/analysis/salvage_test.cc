#include "kvd/analysis/salvage.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvd/testing/files.h"
#include "kvd/testing/listing.h"
#include "kvd/testing/mem_file_system.h"
#include "kvd/testing/queue_file.h"
#include "tests/dump/run_util.h"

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

QueueFileCheck check(FileSystem& fs, const std::string& path, std::vector<std::string> positionFiles = {}) {
  CheckOptions options;
  options.positionFiles = std::move(positionFiles);
  options.now = 1700000000;
  return CheckQueueFile(fs, path, options);
}

// A file's bytes and modification time, to see that salvaging left it alone.
struct Snapshot {
  std::string bytes;
  int64_t mtimeSeconds = 0;
  int64_t mtimeNanoseconds = 0;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {ReadFileBytes(path), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// What kvd-dump lists for the file at `path`, records only.
std::string listing(const std::string& path) {
  testing::TestEnv env = testing::DiskEnv();
  const testing::RunOutcome o = testing::RunKvdDump({"-file", path, "-header=false", "-pretty=false"}, env);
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

Piece keep(const std::string& payload) { return {Record(payload), payload}; }
Piece drop(std::string bytes) { return {std::move(bytes), std::nullopt}; }

TEST(SalvageTest, CopyHoldsTheHeaderAndEveryIntactRecordInOrder) {
  // A prefix that claims a 2-byte payload, inside the damaged bytes: its record is followed
  // by neither the end nor a valid prefix, so resynchronising must not stop there.
  const std::string falsePrefix = std::string("#~\0\0\0\x02~zz#", 11);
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
      broken = broken || !p.kept;
      if (!p.kept) continue;
      want += p.bytes;
      kept.push_back(*p.kept);
      if (!broken) firstRun.push_back(*p.kept);
    }
    const std::string path = in.Write(queueName, bytes);
    const Snapshot before = snapshot(path);

    const QueueFileCheck checked = check(OSFileSystem(), path);
    ASSERT_TRUE(NeedsSalvage(checked));
    const SalvageReport report = Salvage(OSFileSystem(), checked, out.Path());
    ASSERT_TRUE(report.err.Ok()) << report.err.Message();

    EXPECT_EQ(report.copyPath, out.Path() + "/" + queueName);
    EXPECT_EQ(ReadFileBytes(report.copyPath), want);
    EXPECT_EQ(report.keptRecords, static_cast<int64_t>(kept.size()));
    EXPECT_EQ(report.keptBytes, static_cast<int64_t>(want.size()));
    EXPECT_EQ(report.droppedBytes, static_cast<int64_t>(bytes.size() - want.size()));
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
  EXPECT_FALSE(NeedsSalvage(check(OSFileSystem(), path)));
  const std::string unreadable = in.Write("u.d.m.1.log", "\x00\x00");
  EXPECT_FALSE(NeedsSalvage(check(OSFileSystem(), unreadable)));
}

TEST(SalvageTest, PositionOnABoundaryIsTranslated) {
  const std::vector<std::string> firstRun = {"a", "bb", "ccc"};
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

TEST(SalvageTest, NeverOverwrites) {
  TempDir in;
  TempDir out;
  const std::string path = in.Write(queueName, testing::QueueFile({"a", "b"}) + "junk");
  const std::string position = in.Write(positionName, PositionFile(exampleHeaderBlockSize, 0));
  const QueueFileCheck checked = check(OSFileSystem(), path, {position});

  // An existing copy: nothing is written.
  const std::string oldCopy = out.Write(queueName, "old copy");
  SalvageReport report = Salvage(OSFileSystem(), checked, out.Path());
  EXPECT_EQ(report.err.Message(), "create " + oldCopy + ": file exists");
  EXPECT_EQ(ReadFileBytes(oldCopy), "old copy");
  EXPECT_FALSE(std::filesystem::exists(out.Path() + "/" + positionName));

  // An existing position file: the copy is made and kept, the position file left alone.
  std::filesystem::remove(oldCopy);
  const std::string oldPosition = out.Write(positionName, "old position");
  report = Salvage(OSFileSystem(), checked, out.Path());
  EXPECT_EQ(report.err.Message(), "create " + oldPosition + ": file exists");
  EXPECT_EQ(report.positionPath, "");
  EXPECT_EQ(ReadFileBytes(oldPosition), "old position");
  EXPECT_EQ(ReadFileBytes(report.copyPath), testing::QueueFile({"a", "b"}));
}

TEST(SalvageTest, FileThatChangedOrFailsLeavesNoCopy) {
  const std::string bytes = testing::QueueFile({"a", "bb", "ccc", "dddd"}) + "junk" + Record("e");
  const std::string copy = std::string("/out/") + queueName;

  {
    SCOPED_TRACE("cut short after the check");
    testing::MemFileSystem fs;
    fs.AddFile("/q/s.d.m.1.log", bytes);
    fs.AddDirectory("/out");
    const QueueFileCheck checked = check(fs, "/q/s.d.m.1.log");
    fs.AddFile("/q/s.d.m.1.log", bytes.substr(0, 40));
    const SalvageReport report = Salvage(fs, checked, "/out");
    EXPECT_EQ(report.err.Message(), "/q/s.d.m.1.log: file changed while salvaging");
    EXPECT_EQ(fs.FileBytes(copy), std::nullopt);
  }
  {
    SCOPED_TRACE("rewritten in place after the check");
    testing::MemFileSystem fs;
    fs.AddFile("/q/s.d.m.1.log", bytes);
    fs.AddDirectory("/out");
    const QueueFileCheck checked = check(fs, "/q/s.d.m.1.log");
    std::string rewritten = bytes;
    rewritten[exampleHeaderBlockSize] = 'X';
    fs.AddFile("/q/s.d.m.1.log", rewritten);
    const SalvageReport report = Salvage(fs, checked, "/out");
    EXPECT_EQ(report.err.Message(), "/q/s.d.m.1.log: file changed while salvaging");
    EXPECT_EQ(fs.FileBytes(copy), std::nullopt);
  }
  {
    SCOPED_TRACE("a read fails");
    testing::MemFileSystem fs;
    fs.AddFile("/q/s.d.m.1.log", bytes);
    fs.AddDirectory("/out");
    const QueueFileCheck checked = check(fs, "/q/s.d.m.1.log");
    fs.AddFile("/q/s.d.m.1.log", bytes, {.maxRead = 4, .failReadAt = 39, .readErrno = EIO});
    const SalvageReport report = Salvage(fs, checked, "/out");
    EXPECT_EQ(report.err.Message(), "read /q/s.d.m.1.log: input/output error");
    EXPECT_EQ(fs.FileBytes(copy), std::nullopt);
    EXPECT_EQ(fs.OpenFiles(), 1);  // the queue file, held by the check
  }
  {
    SCOPED_TRACE("appended to after the check: the copy stops where the check did");
    testing::MemFileSystem fs;
    fs.AddFile("/q/s.d.m.1.log", bytes);
    fs.AddDirectory("/out");
    const QueueFileCheck checked = check(fs, "/q/s.d.m.1.log");
    fs.AddFile("/q/s.d.m.1.log", bytes + Record("appended"));
    const SalvageReport report = Salvage(fs, checked, "/out");
    ASSERT_TRUE(report.err.Ok()) << report.err.Message();
    EXPECT_EQ(fs.FileBytes(copy), testing::QueueFile({"a", "bb", "ccc", "dddd", "e"}));
  }
}

// Every file is on disk, its name too, before the salvage counts as done; a copy or a
// position file that fails on the way is removed, and what was complete before it stays.
TEST(SalvageTest, FailedWritesLeaveOnlyWholeFiles) {
  const std::string bytes = testing::QueueFile({"a", "bb"}) + "junk" + Record("c");
  const std::string copy = std::string("/out/") + queueName;
  const std::string position = std::string("/out/") + positionName;
  const std::string wantCopy = testing::QueueFile({"a", "bb", "c"});

  using testing::WriteStep;
  const struct {
    const char* label;
    WriteStep step;
    std::string path;  // where the fault strikes; empty for no fault
    std::string wantError;
    bool copyStays;
    bool positionStays;
  } cases[] = {
      {"no fault", WriteStep::Create, "", "", true, true},
      {"copy not created", WriteStep::Create, copy, "create /out/s.d.m.1.log: permission denied", false, false},
      {"copy not synced", WriteStep::Sync, copy, "sync /out/s.d.m.1.log: input/output error", false, false},
      {"copy not closed", WriteStep::Close, copy, "close /out/s.d.m.1.log: input/output error", false, false},
      {"position not created", WriteStep::Create, position, "create /out/s.d.m.1.pos: permission denied", true, false},
      {"position not synced", WriteStep::Sync, position, "sync /out/s.d.m.1.pos: input/output error", true, false},
      {"position not closed", WriteStep::Close, position, "close /out/s.d.m.1.pos: input/output error", true, false},
      {"directory not synced", WriteStep::SyncDirectory, "/out", "sync /out: input/output error", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::MemFileSystem fs;
    fs.AddFile("/q/s.d.m.1.log", bytes);
    fs.AddFile("/q/s.d.m.1.pos", PositionFile(exampleHeaderBlockSize, 0));
    fs.AddDirectory("/out");
    const QueueFileCheck checked = check(fs, "/q/s.d.m.1.log", {"/q/s.d.m.1.pos"});
    if (!c.path.empty()) fs.FailWrites(c.step, c.step == WriteStep::Create ? EACCES : EIO, c.path);

    const SalvageReport report = Salvage(fs, checked, "/out");
    EXPECT_EQ(report.err.Message(), c.wantError);
    EXPECT_EQ(fs.FileBytes(copy), c.copyStays ? std::optional(wantCopy) : std::nullopt);
    EXPECT_EQ(fs.FileBytes(position),
              c.positionStays ? std::optional(PositionFile(exampleHeaderBlockSize, 0)) : std::nullopt);
    EXPECT_EQ(report.positionPath, c.positionStays ? position : "");
    EXPECT_EQ(fs.OpenFiles(), 1);  // the queue file, held by the check
    if (c.path.empty()) {
      EXPECT_EQ(fs.WriteLog(),
                (std::vector<std::string>{"create " + copy, "sync " + copy, "close " + copy, "create " + position,
                                          "sync " + position, "close " + position, "syncdir /out"}));
    }
  }
}

TEST(SalvageTest, FullDiskLeavesNoCopy) {
  // Room for the header block and a little more: the disk fills in the middle of a record,
  // whether or not the writes are gathered first.
  for (const int64_t room : {int64_t{0}, exampleHeaderBlockSize + 3}) {
    SCOPED_TRACE(room);
    testing::MemFileSystem fs;
    fs.AddFile("/q/s.d.m.1.log", testing::QueueFile({"a", "bb"}) + "junk");
    fs.AddDirectory("/out");
    const QueueFileCheck checked = check(fs, "/q/s.d.m.1.log");
    fs.SetFreeSpace(room);
    const SalvageReport report = Salvage(fs, checked, "/out");
    EXPECT_EQ(report.err.Message(), "write /out/s.d.m.1.log: no space left on device");
    EXPECT_EQ(fs.FileBytes(std::string("/out/") + queueName), std::nullopt);
    EXPECT_EQ(fs.OpenFiles(), 1);  // the queue file, held by the check
  }
}

}  // namespace
}  // namespace kvd
