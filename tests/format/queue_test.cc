/*
 * Checks how the files of a directory are grouped into queues and ordered, by name and kind alone.
 * Queue::List picks one queue by its three fields, InDirectory gathers all queues, and OfFile
 * finds the queue around a named file; all give the same members in the same order.
 * ParseQueueOperand is the step before, turning a path into the directory and fields that List
 * takes.
 */
#include "kvd/format/queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "kvd/testing/files.h"
#include "kvd/testing/mem_file_system.h"

namespace kvd {
namespace {

using testing::MemFileSystem;

// The names of a queue's files, each with "+" when it had a position file.
std::vector<std::string> names(const Queue& q) {
  std::vector<std::string> out;
  for (const Queue::Member& m : q.Files()) out.push_back(m.name + (m.hasPosition ? "+" : ""));
  return out;
}

// Three queues share the directory with names that come close: no number, a further suffix, a
// temporary file. Files are added out of order, with 10 before 9, so a listing that skipped the
// sort or sorted numbers as text would show. Each test gets a fresh fixture.
class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_.AddDirectory("/q");
    for (const char* name :
         {"o.b.p.10.log", "o.b.p.9.log", "o.b.p.x.log", "o.b.p.1.log", "o.b.p.9.pos", "o.b.p.10.pos", "o.b.q.1.log",
          "a.b.c.1.log", "notes.txt", "o.b.p.log", "o.b.p.3.log.bak", "o.b.p.2.log.tmp-0123456789abcdef"}) {
      fs_.AddFile(std::string("/q/") + name, "");
    }
    // Named like a queue file but no regular file: never opened, so never listed.
    fs_.AddFifo("/q/o.b.p.5.log");
    fs_.AddDirectory("/q/o.b.p.6.log");
  }
  MemFileSystem fs_;
};

TEST_F(QueueTest, ListsTheRegularFilesOfOneQueueInTheWritersOrder) {
  const Result<Queue> q = Queue::List(fs_, {"/q", "o", "b", "p"});
  ASSERT_TRUE(q.Ok()) << q.Err().Message();
  // Numbers go by value and before other text: as plain text 10 would precede 9. The indexes used
  // below follow from this, with 10 at 2 and x at 3.
  EXPECT_EQ(names(q.Value()),
            (std::vector<std::string>{"o.b.p.1.log", "o.b.p.9.log+", "o.b.p.10.log+", "o.b.p.x.log"}));
  EXPECT_EQ(q.Value().Name(), "o.b.p");
  EXPECT_EQ(q.Value().Path(2), "/q/o.b.p.10.log");
  EXPECT_EQ(q.Value().PositionPath(2), "/q/o.b.p.10.pos");
  EXPECT_EQ(q.Value().Seq(2), "10");
  EXPECT_EQ(q.Value().Find("o.b.p.x.log"), std::optional<size_t>(3));
  EXPECT_EQ(q.Value().Find("o.b.p.5.log"), std::nullopt);

  // A queue without files is an empty result; only a directory that cannot be listed is an error.
  const Result<Queue> none = Queue::List(fs_, {"/q", "o", "b", "z"});
  ASSERT_TRUE(none.Ok());
  EXPECT_TRUE(none.Value().Empty());
  EXPECT_FALSE(Queue::List(fs_, {"/nowhere", "o", "b", "p"}).Ok());
}

TEST_F(QueueTest, ADirectoryHoldsEveryQueueOnce) {
  const Result<std::vector<Queue>> queues = Queue::InDirectory(fs_, "/q");
  ASSERT_TRUE(queues.Ok());
  std::vector<std::string> seen;
  for (const Queue& q : queues.Value()) seen.push_back(q.Name() + ":" + std::to_string(q.Size()));
  EXPECT_EQ(seen, (std::vector<std::string>{"a.b.c:1", "o.b.p:4", "o.b.q:1"}));
  EXPECT_EQ(names(queues.Value()[1]), names(Queue::List(fs_, {"/q", "o", "b", "p"}).Value()));
}

TEST_F(QueueTest, AFileNamedKeepsItsPlaceAmongItsSiblingsEvenWhenGone) {
  const Result<Queue> q = Queue::OfFile(fs_, "/q/o.b.p.9.log");
  ASSERT_TRUE(q.Ok());
  EXPECT_EQ(q.Value().Find("o.b.p.9.log"), std::optional<size_t>(1));
  // No file 7 exists, yet it is placed between 1 and 9, so a reader whose file was removed can
  // still find what comes next.
  const Result<Queue> gone = Queue::OfFile(fs_, "/q/o.b.p.7.log");
  ASSERT_TRUE(gone.Ok());
  EXPECT_EQ(names(gone.Value()),
            (std::vector<std::string>{"o.b.p.1.log", "o.b.p.7.log", "o.b.p.9.log+", "o.b.p.10.log+", "o.b.p.x.log"}));
  // A FIFO named by the caller is its to refuse when it opens it.
  EXPECT_EQ(Queue::OfFile(fs_, "/q/o.b.p.5.log").Value().Find("o.b.p.5.log"), std::optional<size_t>(1));
}

// On the system's file system the listing tells regular files apart itself; a link to
// one is one of the queue's files, whatever it is named after.
TEST(QueueOSTest, TheListingsKindsAndLinks) {
  const testing::TempDir dir;
  dir.Write("o.b.p.1.log", "");
  dir.Write("elsewhere", "");
  dir.Write("o.b.p.1.pos", "");
  // The target is relative to the link's own directory, so this one resolves to a regular file and
  // is listed. The next link resolves to nothing and is left out, like the FIFO and the directory.
  ASSERT_EQ(::symlink("elsewhere", (dir.Path() + "/o.b.p.2.log").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (dir.Path() + "/o.b.p.5.log").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir.Path() + "/o.b.p.3.log").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir.Path() + "/o.b.p.4.log").c_str(), 0700), 0);
  const Result<Queue> q = Queue::List(OSFileSystem(), {dir.Path(), "o", "b", "p"});
  ASSERT_TRUE(q.Ok());
  EXPECT_EQ(names(q.Value()), (std::vector<std::string>{"o.b.p.1.log+", "o.b.p.2.log"}));
}

// The path must be absolute, and its cleaned last component must hold exactly three fields, none
// empty, with a leading dot kept in the source. A full file name such as o.b.p.1.log has five and
// gives nothing, so it cannot be mistaken for a queue.
TEST(QueueOperandTest, ThreeFieldsMakeAQueue) {
  struct Case {
    const char* path;
    std::optional<std::vector<std::string>> want;  // directory, source, dest, method
  };
  const Case cases[] = {
      {"/q/o.b.p", std::vector<std::string>{"/q", "o", "b", "p"}},
      {"//q/./r/../o.b.p", std::vector<std::string>{"/q", "o", "b", "p"}},
      {"/o.b.p", std::vector<std::string>{"/", "o", "b", "p"}},
      {"/q/.o.b.p", std::vector<std::string>{"/q", ".o", "b", "p"}},
      {"/q/o.b.p.1.log", std::nullopt},
      {"/q/o.b.p.", std::nullopt},
      {"/q/o.b", std::nullopt},
      {"/q/o..p", std::nullopt},
      {"/q/o.b.", std::nullopt},
      {"q/o.b.p", std::nullopt},
      {"/q/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::optional<QueueOperand> got = ParseQueueOperand(c.path);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // Both sides are empty here, so neither may be dereferenced.
    if (!got) continue;
    EXPECT_EQ((std::vector<std::string>{got->directory, got->source, got->dest, got->method}), *c.want);
  }
}

}  // namespace
}  // namespace kvd
