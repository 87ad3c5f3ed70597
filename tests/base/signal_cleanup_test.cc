#include "kvd/base/signal_cleanup.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kvd/base/atomic_file.h"
#include "kvd/base/file_system.h"
#include "kvd/testing/files.h"

namespace kvd {
namespace {

std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names = OSFileSystem().ListDirectory(dir).Value();
  std::sort(names.begin(), names.end());
  return names;
}

// In a child process: a file made whole, one being written, one written and closed but not
// yet renamed, and then `sig`.
void writeThenSignal(const std::string& dir, int sig) {
  FileSystem& fs = OSFileSystem();
  // This file has already been renamed to its final name, so the cleanup must leave it alone.
  if (!CreateFileAtomically(fs, dir + "/whole", 0644, [](WritableFile& f) { return f.Append(bytesOf("all")); }).Ok()) {
    std::_Exit(10);
  }
  Result<std::unique_ptr<WritableFile>> writing = fs.CreateTemporary(dir + "/writing", 0644);
  Result<std::unique_ptr<WritableFile>> closed = fs.CreateTemporary(dir + "/closed", 0644);
  if (!writing.Ok() || !closed.Ok() || !writing.Value()->Append(bytesOf("half")).Ok() ||
      !closed.Value()->Close().Ok()) {
    // Separate exit codes tell a failed setup from the outcome being tested.
    std::_Exit(11);
  }
  std::raise(sig);
  // Reached only when the signal is ignored. _Exit runs no destructors, so the two file objects
  // cannot remove their files and hide what the signal did.
  std::_Exit(0);
}

TEST(SignalCleanupDeathTest, ASignalRemovesTheTemporaryFilesAndStillEndsTheProcess) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    const testing::TempDir dir;
    EXPECT_EXIT(
        {
          RemoveTemporaryFilesOnSignal();
          writeThenSignal(dir.Path(), sig);
        },
        ::testing::KilledBySignal(sig), "");
    EXPECT_EQ(namesIn(dir.Path()), std::vector<std::string>{"whole"});
  }
}

TEST(SignalCleanupDeathTest, ASignalIgnoredFromTheStartStaysIgnored) {
  const testing::TempDir dir;
  EXPECT_EXIT(
      {
        std::signal(SIGTERM, SIG_IGN);
        RemoveTemporaryFilesOnSignal();
        writeThenSignal(dir.Path(), SIGTERM);
      },
      ::testing::ExitedWithCode(0), "");
  // The whole file and the closed one; the one being written, where the file system allows,
  // had no name yet and went with the process.
  const int probe = ::open(dir.Path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (probe >= 0) ::close(probe);
  EXPECT_EQ(namesIn(dir.Path()).size(), probe >= 0 ? 2u : 3u);
}

// Renamed or removed, a temporary file gives back its place; only so many are kept at
// once, and one that cannot be kept is not made.
TEST(SignalCleanupTest, RoomForTemporaryFilesComesBack) {
  const testing::TempDir dir;
  FileSystem& fs = OSFileSystem();
  for (int i = 0; i < 100; ++i) {
    Result<std::unique_ptr<WritableFile>> created = fs.CreateTemporary(dir.Path() + "/f", 0644);
    ASSERT_TRUE(created.Ok()) << i << ": " << created.Err().Message();
    ASSERT_TRUE(created.Value()->Close().Ok());
    const std::string name = created.Value()->Name();
    ASSERT_TRUE((i % 2 == 0 ? fs.Remove(name) : fs.RenameNoReplace(name, dir.Path() + "/g" + std::to_string(i))).Ok());
  }
  // Closed, each has its name (where it had none while written) and keeps its place.
  std::vector<std::unique_ptr<WritableFile>> held;
  for (;;) {
    Result<std::unique_ptr<WritableFile>> created = fs.CreateTemporary(dir.Path() + "/h", 0644);
    const Error err = created.Ok() ? created.Value()->Close() : created.Err();
    if (!err.Ok()) {
      EXPECT_TRUE(err.Message().ends_with(": too many temporary files at once")) << err.Message();
      break;
    }
    held.push_back(std::move(created).Value());
    ASSERT_LE(held.size(), 32u);
  }
  EXPECT_EQ(held.size(), 32u);
  EXPECT_EQ(namesIn(dir.Path()).size(), 50u + 32u);
  for (const std::unique_ptr<WritableFile>& file : held) ASSERT_TRUE(fs.Remove(file->Name()).Ok());
  EXPECT_EQ(namesIn(dir.Path()).size(), 50u);
  Result<std::unique_ptr<WritableFile>> again = fs.CreateTemporary(dir.Path() + "/h", 0644);
  ASSERT_TRUE(again.Ok());
  EXPECT_TRUE(again.Value()->Close().Ok());
}

}  // namespace
}  // namespace kvd
