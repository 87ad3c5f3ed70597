/*
 * Runs kvd-pos, which shows and moves a queue consumer's position, against an in-memory file
 * system and compares its output, exit status and resulting files byte for byte. A run reads the
 * queue file and the position beside it, plans a move when -set is given, asks a guard whether a
 * consumer may be running, and replaces the position file only with -write. Hooks on the single
 * write steps let the tests act as a consumer, a second kvd-pos or a failing disk in the middle of
 * a run. In these tests status 2 means a usage error, 3 a position that disagrees or a target that
 * is refused, and 4 a refused or failed write or an unreadable input.
 */
#include "kvd/pos/run.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvd/check/run.h"
#include "kvd/cli/sink.h"
#include "kvd/testing/mem_file_system.h"
#include "kvd/testing/queue_file.h"
#include "kvd/testing/test_env.h"
#include "tests/support/run_command.h"

namespace kvd {
namespace {

using testing::MemFileSystem;
using testing::PositionFile;
using testing::QueueFile;
using testing::RunKvdPos;
using testing::TestEnv;
using testing::WriteStep;
using namespace std::string_literals;

const std::string queuePath = "/q/s.d.m.1.log";
const std::string posPath = "/q/s.d.m.1.pos";

// Records #1 at 23 (7 bytes), #2 at 30 (8), #3 at 38 (9), ending at 47; a torn record
// follows.
std::string craftedFile() { return QueueFile({"a", "bb", "ccc"}) + "~\0\0"s; }

// An empty position leaves the position file out, which is how tests begin with a missing file or
// put a link in its place. env must stay declared before fs: fs refers into it, and members are
// initialised in the order of declaration.
struct Fixture {
  TestEnv env;
  MemFileSystem& fs = env.Mem();
  explicit Fixture(const std::string& position = PositionFile(30, 1)) {
    fs.AddFile(queuePath, craftedFile());
    if (!position.empty()) fs.AddFile(posPath, position);
  }
  // Sorted, so that a comparison with bothFiles does not hang on the order of the listing. A
  // temporary file left behind by a write would show up here as an extra name.
  std::vector<std::string> Names() {
    std::vector<std::string> n = fs.ListDirectory("/q").Value();
    std::sort(n.begin(), n.end());
    return n;
  }
};

const std::vector<std::string> bothFiles = {"s.d.m.1.log", "s.d.m.1.pos"};

TEST(PosRunTest, ShowsThePositionAndItsStatus) {
  Fixture f;
  const auto got = RunKvdPos({queuePath}, f.env);
  EXPECT_EQ(got.status, 0);
  // Two of the three records are still to be read, hence 66.7%, and the bytes are 47 - 30 = 17.
  // The torn bytes after offset 47 count in neither figure.
  EXPECT_EQ(got.out,
            "/q/s.d.m.1.log\n"
            "  position   /q/s.d.m.1.pos: ok\n"
            "             offset 30, processed_events 1, 1 record before it\n"
            "             before #2 offset=30 length=8\n"
            "             lag 2 records (66.7%), 17 bytes\n");
  EXPECT_EQ(got.err, "");

  // Record #3 covers offsets 38 to 46, so 40 lies inside it while 47 is a valid position at the
  // end. 48 is past the intact records even though the file itself goes on to 50. In the
  // miscounted row the offset is sound and only the count is wrong, which still gives status 3.
  const struct {
    const char* label;
    std::string position;
    int status;
    std::string lines;  // what follows the position line
  } cases[] = {
      {"at the end", PositionFile(47, 3), 0,
       "offset 47, processed_events 3, 3 records before it\n"
       "             at the end of the intact records\n"
       "             lag 0 records (0.0%), 0 bytes\n"},
      {"inside a record", PositionFile(40, 2), 3,
       "offset 40, processed_events 2\n"
       "             inside #3 offset=38 length=9\n"
       "             offset 40 is not on a record boundary\n"
       "             nearest boundaries: offset 38 and offset 47\n"},
      {"past the end", PositionFile(48, 3), 3,
       "offset 48, processed_events 3\n"
       "             past the end of the intact records at offset 47\n"
       "             offset 48 is past the end of the intact records at 47\n"
       "             nearest boundary: offset 47, none after it\n"},
      {"miscounted", PositionFile(30, 9), 3,
       "offset 30, processed_events 9, 1 record before it\n"
       "             before #2 offset=30 length=8\n"
       "             lag 2 records (66.7%), 17 bytes\n"
       "             processed_events 9 but 1 record lies before offset 30\n"},
      {"short", "12345"s, 3, "failed to read current offset: unexpected EOF\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture g(c.position);
    const auto shown = RunKvdPos({queuePath}, g.env);
    EXPECT_EQ(shown.status, c.status);
    // Finds the end of the position line, then skips its newline and the 13 blanks that indent the
    // next line. This is why lines in the table begins without an indent while its later lines
    // have one.
    const size_t at = shown.out.find("\n", shown.out.find("position"));
    EXPECT_EQ(shown.out.substr(at + 1 + 13), c.lines);
  }
}

TEST(PosRunTest, ADryRunPlansAndWritesNothing) {
  Fixture f;
  // One record forward from #2 adds its 8 bytes to the offset, 30 + 8 = 38, and one to the count.
  // What is left is #3 alone: 47 - 38 = 9 bytes, a third of the records.
  const auto got = RunKvdPos({"-set", "+1", queuePath}, f.env);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out,
            "/q/s.d.m.1.log\n"
            "  position   /q/s.d.m.1.pos: ok\n"
            "             offset 30, processed_events 1, 1 record before it\n"
            "             before #2 offset=30 length=8\n"
            "             lag 2 records (66.7%), 17 bytes\n"
            "  plan       from offset 30, processed_events 1, before #2\n"
            "             to   offset 38, processed_events 2, before #3 offset=38 length=9\n"
            "             skips 1 record: #2 offset=30 length=8\n"
            "             lag 2 records (66.7%), 17 bytes, then 1 record (33.3%), 9 bytes\n"
            "  guard      clear: no process holds the file, and it has not just changed\n"
            "  undo       kvd-pos -set offset:30 -events 1 -idle 0 -write /q/s.d.m.1.log\n"
            "dry run: nothing written; add -write to apply\n");
  EXPECT_EQ(f.fs.FileBytes(posPath), PositionFile(30, 1));
  // The bytes alone would not show a file that was written and then put back or removed; an empty
  // log shows that no write step was taken.
  EXPECT_TRUE(f.fs.WriteLog().empty());
}

TEST(PosRunTest, ARefusedTargetNamesTheNearestBoundaries) {
  Fixture f;
  // Record #2 covers 30 to 37, so 31 is no place to resume reading. The refusal comes from the
  // plan, and -write does not override it: the status is 3 and the file stays as it was.
  const auto got = RunKvdPos({"-set", "offset:31", "-write", queuePath}, f.env);
  EXPECT_EQ(got.status, 3);
  EXPECT_TRUE(
      got.out.ends_with("  refused    offset 31 lies inside record #2 at offset 30\n"
                        "             nearest boundaries: offset 30 and offset 38\n"))
      << got.out;
  EXPECT_EQ(f.fs.FileBytes(posPath), PositionFile(30, 1));
  EXPECT_TRUE(f.fs.WriteLog().empty());
}

// The write, then the undo line as printed, give back the old 12 bytes; kvd-check and
// kvd-dump's position step read the new file as the plan said.
TEST(PosRunTest, WriteThenUndo) {
  // An undo must give back even a position that the tool would refuse as a target. Offset 31 lies
  // inside a record and -1 is no offset at all, so their undo lines carry -unchecked, which
  // together with -events restores the two numbers exactly. The position 30 with 1 event is
  // consistent and needs no such flag.
  const struct {
    const char* label;
    std::string position;
    std::string where;
    std::string undo;
  } cases[] = {
      {"skip one", PositionFile(30, 1), "+1", "kvd-pos -set offset:30 -events 1 -idle 0 -write /q/s.d.m.1.log"},
      {"from off a boundary", PositionFile(31, 7), "end",
       "kvd-pos -set offset:31 -events 7 -unchecked -idle 0 -write /q/s.d.m.1.log"},
      {"from a negative offset", PositionFile(-1, 4294967295u), "start",
       "kvd-pos -set offset:-1 -events 4294967295 -unchecked -idle 0 -write /q/s.d.m.1.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f(c.position);
    const auto written = RunKvdPos({"-set", c.where, "-write", queuePath}, f.env);
    EXPECT_EQ(written.status, 0) << written.err;
    const size_t undoAt = written.out.find("  undo       ");
    // Has to stop the test: with npos the sum undoAt + 13 would wrap round to 12 and cut some
    // unrelated text out of the report.
    ASSERT_NE(undoAt, std::string::npos) << written.out;
    // The label with its blanks is 13 characters wide; the length runs from there to the end of
    // the line, without the newline.
    const std::string undo = written.out.substr(undoAt + 13, written.out.find('\n', undoAt) - undoAt - 13);
    EXPECT_EQ(undo, c.undo);
    // The write must have changed something, or the undo further down would pass without doing
    // anything.
    EXPECT_NE(f.fs.FileBytes(posPath), c.position);

    const auto checked = RunKvdPos({queuePath}, f.env);
    EXPECT_EQ(checked.status, 0) << checked.out;
    cli::StringSink out;
    cli::StringSink err;
    // kvd-check ends with 1 here although it calls the position ok, so the status says nothing
    // against the new position; the line looked for next is what vouches for it.
    EXPECT_EQ(check::run(std::vector<std::string>{"-pos", posPath, queuePath}, out, err, f.env), 1) << out.Text();
    EXPECT_NE(out.Text().find("  position   /q/s.d.m.1.pos: ok\n"), std::string::npos) << out.Text();

    // The undo line, word by word as a shell splits it.
    std::vector<std::string> args;
    // Begins after the program's name, because RunKvdPos takes the arguments only. For the last
    // word find gives npos, which min turns into the size of the text; otherwise blank + 1 would
    // wrap to 0 and the loop would start over without end. Splitting at single blanks is enough
    // because no word here is quoted.
    for (size_t at = std::string("kvd-pos ").size(); at < undo.size();) {
      const size_t blank = std::min(undo.find(' ', at), undo.size());
      args.push_back(undo.substr(at, blank - at));
      at = blank + 1;
    }
    // The printed line carries -idle 0 because an undo tends to follow its write closely, and the
    // default idle time of 10s refuses a file that has just changed.
    const auto undone = RunKvdPos(args, f.env);
    EXPECT_EQ(undone.status, 0) << undone.out << undone.err;
    EXPECT_EQ(f.fs.FileBytes(posPath), c.position);
    EXPECT_EQ(f.Names(), bothFiles);
  }
  // kvd-dump's position step lists from the new offset.
  Fixture f;
  // record:N stands before record N, so record:3 means offset 38 with two events processed. The
  // dump then begins at that offset and numbers the first record it shows as #1.
  ASSERT_EQ(RunKvdPos({"-set", "record:3", "-write", queuePath}, f.env).status, 0);
  const auto dumped = testing::RunKvdDump({"-file", queuePath, "-pos", posPath, "-header=false"}, f.env);
  EXPECT_TRUE(dumped.out.starts_with("Using pos file /q/s.d.m.1.pos: offset=38, processed_events=2\n#1 offset=38"))
      << dumped.out;
}

TEST(PosRunTest, TheGuardRefusesARunningConsumer) {
  // Taken from an environment of its own, so its clock must read the same as the one in each
  // Fixture: the 5s in the expected message is the difference between the two. Seconds become the
  // nanoseconds that SetModifiedTime is given.
  const int64_t now = TestEnv().NowSeconds() * 1000000000;
  // A modified time of 0 is the epoch, long past, which leaves the openers as the only ground for
  // refusing. The openers are given as 4242, 77 and reported in ascending order. A time in the
  // future counts as a very recent change, not as an old one. A change 5s ago passes with -idle
  // 4s, and -idle 0 accepts even a change made this instant.
  const struct {
    const char* label;
    std::vector<int64_t> openers;
    int64_t modified;  // nanoseconds since the epoch
    std::vector<std::string> flags;
    int status;
    std::string err;
  } cases[] = {
      {"held open",
       {4242, 77},
       0,
       {},
       4,
       "refusing to write /q/s.d.m.1.pos: held open by processes 77, 4242; stop the consumer first (-force writes "
       "all the same)\n"},
      {"changed 5s ago",
       {},
       now - 5000000000,
       {},
       4,
       "refusing to write /q/s.d.m.1.pos: changed 5s ago, less than -idle 10s; stop the consumer first (-force "
       "writes all the same)\n"},
      {"changed in the future",
       {},
       now + 60000000000,
       {},
       4,
       "refusing to write /q/s.d.m.1.pos: changed less than 1s ago, less than -idle 10s; stop the consumer first "
       "(-force writes all the same)\n"},
      {"a shorter idle time", {}, now - 5000000000, {"-idle", "4s"}, 0, ""},
      {"no idle time", {}, now, {"-idle", "0"}, 0, ""},
      {"forced", {4242}, now, {"-force"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    f.fs.SetOpeners(posPath, c.openers);
    f.fs.SetModifiedTime(posPath, c.modified);
    std::vector<std::string> args = c.flags;
    // The flags of the case go in front, so that the queue file stays the last argument.
    args.insert(args.end(), {"-set", "+1", "-write", queuePath});
    const auto got = RunKvdPos(args, f.env);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.err, c.err);
    // Each refusal must leave the old position, and each run that passes must move it by one
    // record, so a status that does not fit the file is caught too.
    EXPECT_EQ(f.fs.FileBytes(posPath), c.status == 0 ? PositionFile(38, 2) : PositionFile(30, 1));
  }
}

// Run as a user who may not look into other users' processes (root may), the guard tells
// what it could not see: it refuses when the file's owner is another user, whose processes
// are the likeliest to be the consumer, and warns otherwise.
TEST(PosRunTest, TheGuardSaysWhatItCouldNotSee) {
  constexpr uint32_t root = 0;
  constexpr uint32_t operatorUser = 1000;
  constexpr uint32_t alice = 2000;
  const std::string clearLine = "  guard      clear: no process holds the file, and it has not just changed\n";
  // The counts come from the process lists in the table: pid 7 belongs to the owner, pids 1 and 2
  // to root. User 3000 is given no name, so the other message falls back to its uid.
  const std::string ownerHidden =
      "could not look into 1 process of alice, who owns the file, and 2 of root: run as root to see them";
  const std::string othersHidden = "could not look into 2 processes of root and 1 of uid 3000: run as root to see them";
  // When other users' processes are not even listed there is nothing to count, so this text gives
  // no numbers, unlike the two before it.
  const std::string unlisted = "could not list other users' processes, which /proc hides (hidepid)";
  const std::string ownerUnlisted = unlisted + ", the file's owner's among them: run as root to see them";
  // holders may name a process that the user cannot look into. In the rows where pid 7 holds the
  // file, the guard cannot know it, so it refuses because the owner's processes are hidden and
  // does not name pid 7. guardLines is the text report and guardMembers the same finding in JSON,
  // where guard is the reason to refuse and guard_warning what was merely unseen.
  const struct {
    const char* label;
    uint32_t user;
    uint32_t owner;
    std::vector<std::pair<int64_t, uint32_t>> processes;  // pid and user
    std::vector<int64_t> holders;
    std::vector<std::string> flags;
    int status;
    std::string err;
    std::string guardLines;
    std::string guardMembers;  // of the JSON report of a dry run
    // Has a default so that only the last two rows need to give it.
    bool unlisted = false;     // other users' processes, as /proc with hidepid=invisible
  } cases[] = {
      {"nobody holds it",
       operatorUser,
       operatorUser,
       {{5, operatorUser}},
       {},
       {},
       0,
       "",
       clearLine,
       R"("guard":null,"guard_warning":null)"},
      {"a holder it sees",
       operatorUser,
       operatorUser,
       {{5, operatorUser}},
       {5},
       {},
       4,
       "refusing to write /q/s.d.m.1.pos: held open by process 5; stop the consumer first (-force writes all the "
       "same)\n",
       "  guard      REFUSES: held open by process 5\n",
       R"("guard":"held open by process 5","guard_warning":null)"},
      {"the owner's processes hidden",
       operatorUser,
       alice,
       {{1, root}, {2, root}, {7, alice}},
       {7},
       {},
       4,
       "refusing to write /q/s.d.m.1.pos: " + ownerHidden + "; stop the consumer first (-force writes all the same)\n",
       "  guard      REFUSES: " + ownerHidden + "\n",
       R"("guard":")" + ownerHidden + R"(","guard_warning":null)"},
      {"the owner's processes hidden, forced",
       operatorUser,
       alice,
       {{1, root}, {2, root}, {7, alice}},
       {7},
       {"-force"},
       0,
       "",
       "  guard      forced past: " + ownerHidden + "\n",
       R"("guard":")" + ownerHidden + R"(","guard_warning":null)"},
      // A consumer of the operator's own, which it would see, is the likeliest.
      {"others' processes hidden",
       operatorUser,
       operatorUser,
       {{1, root}, {2, root}, {8, 3000}, {9, operatorUser}},
       {},
       {},
       0,
       "writing /q/s.d.m.1.pos unseen by some processes: " + othersHidden + "\n",
       "  guard      clear as far as it could see: no process seen holding the file, and it has not just changed\n"
       "             " +
           othersHidden + "\n",
       R"("guard":null,"guard_warning":")" + othersHidden + R"(")"},
      {"a visible holder and others hidden",
       operatorUser,
       operatorUser,
       {{1, root}, {2, root}, {8, 3000}, {9, operatorUser}},
       {9},
       {},
       4,
       "refusing to write /q/s.d.m.1.pos: held open by process 9; stop the consumer first (-force writes all the "
       "same)\n",
       "  guard      REFUSES: held open by process 9\n             " + othersHidden + "\n",
       R"("guard":"held open by process 9","guard_warning":")" + othersHidden + R"(")"},
      {"root sees every process",
       root,
       alice,
       {{1, root}, {7, alice}, {8, 3000}},
       {},
       {},
       0,
       "",
       clearLine,
       R"("guard":null,"guard_warning":null)"},
      {"others unlisted, the file another's",
       operatorUser,
       alice,
       {{1, root}, {7, alice}},
       {7},
       {},
       4,
       "refusing to write /q/s.d.m.1.pos: " + ownerUnlisted +
           "; stop the consumer first (-force writes all the same)\n",
       "  guard      REFUSES: " + ownerUnlisted + "\n",
       R"("guard":")" + ownerUnlisted + R"(","guard_warning":null)",
       true},
      {"others unlisted, the file the user's own",
       operatorUser,
       operatorUser,
       {{1, root}, {9, operatorUser}},
       {},
       {},
       0,
       "writing /q/s.d.m.1.pos unseen by some processes: " + unlisted + ": run as root to see them\n",
       "  guard      clear as far as it could see: no process seen holding the file, and it has not just changed\n"
       "             " +
           unlisted + ": run as root to see them\n",
       R"("guard":null,"guard_warning":")" + unlisted + R"(: run as root to see them")",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    f.fs.SetUser(c.user);
    f.fs.SetUnlisted(c.unlisted);
    f.fs.SetUserName(alice, "alice");
    f.fs.SetOwner(posPath, c.owner, c.owner);
    // The processes and the openers are set separately: a pid in c.holders is seen as a holder
    // only if the user may look into that process.
    for (const auto& [pid, user] : c.processes) f.fs.AddProcess(pid, user);
    f.fs.SetOpeners(posPath, c.holders);
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"-set", "+1", queuePath});
    const auto dry = RunKvdPos(args, f.env);
    // A dry run ends with 0 even where the guard line says REFUSES, since there is nothing to
    // refuse yet; only the run with -write below returns the status of the table.
    EXPECT_EQ(dry.status, 0);
    const size_t from = dry.out.find("  guard ");
    // Cuts out the guard's part of the report, from its label up to the undo line, which takes in
    // a second, indented line where there is one.
    EXPECT_EQ(dry.out.substr(from, dry.out.find("  undo ") - from), c.guardLines) << dry.out;
    // The one argument list serves three runs: -json is put in front and taken out again, and then
    // -write goes in just before the queue file, which has to stay last.
    args.insert(args.begin(), "-json");
    EXPECT_NE(RunKvdPos(args, f.env).out.find(c.guardMembers), std::string::npos) << c.guardMembers;
    args.erase(args.begin());
    args.insert(args.end() - 1, "-write");
    const auto got = RunKvdPos(args, f.env);
    EXPECT_EQ(got.status, c.status);
    // A warning goes to the error output only when the write goes ahead without -force. A refusal
    // names the ground for refusing and leaves the unseen processes of others to the report, and a
    // forced write prints nothing there.
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(f.fs.FileBytes(posPath), c.status == 0 ? PositionFile(38, 2) : PositionFile(30, 1));
  }
}

TEST(PosRunTest, AChangeBetweenPlanAndRenameAborts) {
  Fixture f;
  // The consumer commits once the new file is written, before it takes the name.
  f.fs.AfterWriteStep(WriteStep::Close, [&f] { f.fs.AddFile(posPath, PositionFile(38, 2)); });
  const auto got = RunKvdPos({"-set", "start", "-write", queuePath}, f.env);
  EXPECT_EQ(got.status, 4);
  EXPECT_EQ(got.err, "nothing written: /q/s.d.m.1.pos changed since the plan was made; look again and plan anew\n");
  // The consumer's commit wins: the file holds 38 and 2, not the 23 and 0 that -set start asked
  // for. The unchanged list of names shows that the new file, already written and closed, was
  // removed again.
  EXPECT_EQ(f.fs.FileBytes(posPath), PositionFile(38, 2));
  EXPECT_EQ(f.Names(), bothFiles);
  // The run was no dry run, so the report of an aborted write must not end with the advice to add
  // -write.
  EXPECT_FALSE(got.out.ends_with("dry run: nothing written; add -write to apply\n"));
}

TEST(PosRunTest, AnotherWriterInTheLastMomentsIsSeen) {
  // This is the one outcome where the status is 4 and the file has been replaced all the same. The
  // change comes too late to be noticed before the rename, so it is found in the replaced file
  // afterwards, and the message gives both positions so that the lost one can be set again.
  const std::string inPlace =
      "written, but a consumer is running: /q/s.d.m.1.pos changed between its last reading and the rename, and the "
      "replaced file holds offset 38, processed_events 2, which is lost; the file holds offset 23, processed_events "
      "0: stop the consumer, look again and plan anew\n";
  const std::string locked =
      "nothing written: another kvd-pos is writing in /q and held its lock for 2s; look again and plan anew\n";
  // meanwhile runs before kvd-pos and either arranges a hook or takes a lock. The lock goes into a
  // slot owned by the loop, because it has to be held after the function has returned, for as long
  // as the command runs.
  const struct {
    const char* label;
    std::function<void(Fixture&, std::unique_ptr<FileLock>*)> meanwhile;
    int status;
    std::string err;
    std::string bytes;
  } cases[] = {
      // A consumer that writes its file in place, after kvd-pos read it for the last time.
      {"a write in place just before the rename",
       [](Fixture& f, std::unique_ptr<FileLock>*) {
         // Truncating and appending changes the contents of the same file, where AddFile in the
         // test before this one sets the file anew. The hook sits right before the rename, so no
         // further reading comes between.
         f.fs.BeforeWriteStep(WriteStep::Rename, [&f] {
           f.fs.TruncateFile(posPath, 0);
           f.fs.AppendToFile(posPath, PositionFile(38, 2));
         });
       },
       4, inPlace, PositionFile(23, 0)},
      {"another kvd-pos holding the lock",
       [](Fixture& f, std::unique_ptr<FileLock>* held) { *held = f.fs.Lock("/q").Value(); }, 4, locked,
       PositionFile(30, 1)},
      {"another kvd-pos letting go of the lock in time",
       [](Fixture& f, std::unique_ptr<FileLock>* held) {
         *held = f.fs.Lock("/q").Value();
         // Lets go after 500 ms, well within the 2s that kvd-pos waits for the lock, so the write
         // succeeds. The slot is captured by its address and must outlive the scheduled call.
         f.env.Schedule(std::chrono::milliseconds(500), [held] { held->reset(); });
       },
       0, "", PositionFile(23, 0)},
      // The lock is where the file is replaced.
      {"the directory a link leads to",
       [](Fixture& f, std::unique_ptr<FileLock>* held) {
         // The position file becomes a link into /consumer, and the lock is taken there. The
         // message has to name /consumer: a lock on /q would not keep out a second kvd-pos that
         // reaches the same file by another path.
         f.fs.AddFile("/consumer/state.pos", PositionFile(30, 1));
         f.fs.RemoveAll(posPath);
         f.fs.AddSymlink(posPath, "/consumer/state.pos");
         *held = f.fs.Lock("/consumer").Value();
       },
       4,
       "nothing written: another kvd-pos is writing in /consumer and held its lock for 2s; look again and plan anew\n",
       PositionFile(30, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    // Declared after the fixture and so destroyed before it, which releases the lock while the
    // file system still exists.
    std::unique_ptr<FileLock> held;
    c.meanwhile(f, &held);
    const auto got = RunKvdPos({"-set", "start", "-write", queuePath}, f.env);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(f.fs.FileBytes(posPath), c.bytes);
    EXPECT_EQ(f.Names(), bothFiles);
  }
  // The JSON report says the file was written all the same.
  Fixture f;
  std::unique_ptr<FileLock> none;
  // Uses the first row again, the write in place before the rename. It takes no lock, so the slot
  // stays empty.
  cases[0].meanwhile(f, &none);
  const auto got = RunKvdPos({"-json", "-set", "start", "-write", queuePath}, f.env);
  EXPECT_EQ(got.status, 4);
  EXPECT_NE(got.out.find("\"written\":true"), std::string::npos) << got.out;
}

TEST(PosRunTest, AFailedWriteStepLeavesTheOldFileAndNothingElse) {
  // The error names a temporary file between errStart and errEnd, so the message is checked only
  // at both ends. The rows follow the order of the steps, from creating the new file to flushing
  // the directory, and the first four fail before the new file has taken the name.
  const struct {
    const char* label;
    WriteStep step;
    int code;
    std::string errStart;
    std::string errEnd;
  } cases[] = {
      {"create", WriteStep::Create, EACCES, "failed to write the position: replace /q/s.d.m.1.pos: create ",
       ": permission denied\n"},
      {"write", WriteStep::Append, ENOSPC, "failed to write the position: replace /q/s.d.m.1.pos: write ",
       ": no space left on device\n"},
      {"flush", WriteStep::Sync, EIO, "failed to write the position: replace /q/s.d.m.1.pos: sync ",
       ": input/output error\n"},
      {"rename across file systems", WriteStep::Rename, EXDEV,
       "failed to write the position: replace /q/s.d.m.1.pos: rename ",
       "where no rename can replace it: stop the consumer and change it where it is mounted from\n"},
      {"directory flush", WriteStep::SyncDirectory, EIO,
       "failed to write the position: replace /q/s.d.m.1.pos: sync /q", ": input/output error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    // Makes the given step fail with the given errno; the steps before it still succeed, so each
    // row leaves a different amount of work to clean up.
    f.fs.FailWrites(c.step, c.code);
    const auto got = RunKvdPos({"-set", "+1", "-write", queuePath}, f.env);
    EXPECT_EQ(got.status, 4);
    EXPECT_TRUE(got.err.starts_with(c.errStart)) << got.err;
    EXPECT_TRUE(got.err.ends_with(c.errEnd)) << got.err;
    // Once renamed, the new file stays: only its flush to disk is in doubt.
    const bool renamed = c.step == WriteStep::SyncDirectory;
    EXPECT_EQ(f.fs.FileBytes(posPath), renamed ? PositionFile(38, 2) : PositionFile(30, 1));
    EXPECT_EQ(f.Names(), bothFiles);
    // A failed step must close what was opened before it; the names alone would not show a handle
    // left open.
    EXPECT_EQ(f.fs.OpenFiles(), 0);
  }
}

TEST(PosRunTest, LinksAndMissingAndUnreadableFiles) {
  {
    SCOPED_TRACE("a symbolic link is followed");
    Fixture f("");
    f.fs.AddFile("/consumer/state.pos", PositionFile(30, 1));
    f.fs.AddSymlink(posPath, "/consumer/state.pos");
    ASSERT_EQ(RunKvdPos({"-set", "+1", "-write", queuePath}, f.env).status, 0);
    EXPECT_EQ(f.fs.FileBytes("/consumer/state.pos"), PositionFile(38, 2));
    // The path still resolves to the file in /consumer, so the write replaced the file the link
    // leads to and not the link itself.
    EXPECT_EQ(f.fs.RealPath(posPath).Value(), "/consumer/state.pos");
  }
  {
    // The consumer has not made its file yet: the link must lead to it, not be replaced.
    const struct {
      const char* label;
      std::vector<std::pair<std::string, std::string>> links;  // name, target
      std::string made;
    } dangling[] = {
        {"a dangling link", {{posPath, "/elsewhere/x.pos"}}, "/elsewhere/x.pos"},
        {"a chain of relative links",
         {{posPath, "chain.pos"}, {"/q/chain.pos", "../elsewhere/y.pos"}},
         "/elsewhere/y.pos"},
    };
    for (const auto& c : dangling) {
      SCOPED_TRACE(c.label);
      Fixture f("");
      // The directory has to exist, since kvd-pos creates the file but not the directory; the
      // /nowhere case below leaves it out and fails.
      f.fs.AddDirectory("/elsewhere");
      for (const auto& [name, target] : c.links) f.fs.AddSymlink(name, target);
      const auto got = RunKvdPos({"-set", "record:2", "-write", queuePath}, f.env);
      EXPECT_EQ(got.status, 0) << got.err;
      // The undo removes the file that was made, under its real path; removing posPath would take
      // away the consumer's link and leave the file.
      EXPECT_NE(got.out.find("  undo       rm -- " + c.made + "\n"), std::string::npos) << got.out;
      EXPECT_EQ(f.fs.FileBytes(c.made), PositionFile(30, 1));
      EXPECT_EQ(f.fs.ReadLink(posPath).Value(), c.links[0].second);
    }
    Fixture f("");
    f.fs.AddSymlink(posPath, "/nowhere/x.pos");
    const auto got = RunKvdPos({"-set", "record:2", "-write", queuePath}, f.env);
    EXPECT_EQ(got.status, 4);
    EXPECT_TRUE(got.err.ends_with(": no such file or directory\n")) << got.err;
    // The dangling link itself counts as s.d.m.1.pos, so two names are right here, and a temporary
    // file would be a third.
    EXPECT_EQ(f.Names(), bothFiles);
  }
  {
    SCOPED_TRACE("the mode is kept whatever the umask, which only a new file takes");
    Fixture f("");
    f.fs.AddFile(posPath, PositionFile(30, 1), {.mode = 0644});
    // The umask 077 would cut 0644 down to 0600, so finding 0644 after the write shows that the
    // old file's mode was carried over to its replacement. The new file made afterwards has no old
    // mode to keep and does come out as 0600.
    f.fs.SetUmask(077);
    ASSERT_EQ(RunKvdPos({"-set", "+1", "-write", queuePath}, f.env).status, 0);
    EXPECT_EQ(f.fs.Stat(posPath).Value().mode, 0644u);
    ASSERT_EQ(RunKvdPos({"-pos", "/q/new.pos", "-set", "record:2", "-write", queuePath}, f.env).status, 0);
    EXPECT_EQ(f.fs.Stat("/q/new.pos").Value().mode, 0600u);
  }
  {
    SCOPED_TRACE("a second hard link is refused");
    Fixture f;
    // A rename gives posPath a new file while /q/copy.pos would keep the old one, and the two
    // names would no longer show the same position. Hence the refusal, with the old bytes still in
    // place.
    f.fs.AddHardLink("/q/copy.pos", posPath);
    // The dry run tells it already.
    EXPECT_NE(RunKvdPos({"-set", "+1", queuePath}, f.env)
                  .out.find("  note       the file has 2 names (hard links), which a replacement would part: a write "
                            "is refused\n"),
              std::string::npos);
    const auto got = RunKvdPos({"-set", "+1", "-write", queuePath}, f.env);
    EXPECT_EQ(got.status, 4);
    EXPECT_EQ(got.err,
              "failed to write the position: replace /q/s.d.m.1.pos: /q/s.d.m.1.pos has 2 names (hard links), "
              "which a replacement would part\n");
    EXPECT_EQ(f.fs.FileBytes(posPath), PositionFile(30, 1));
  }
  {
    SCOPED_TRACE("a missing file is made, and its undo removes it");
    Fixture f("");
    const auto got = RunKvdPos({"-pos", "/q/new.pos", "-set", "record:2", "-write", queuePath}, f.env);
    EXPECT_EQ(got.status, 0) << got.err;
    // There is no earlier position to go back to, so the undo is to remove the file instead of
    // setting an offset.
    EXPECT_NE(got.out.find("  undo       rm -- /q/new.pos\n"), std::string::npos) << got.out;
    EXPECT_EQ(f.fs.FileBytes("/q/new.pos"), PositionFile(30, 1));
    // The file just made is a full position file: a relative move such as +1 needs a current
    // position to count from.
    EXPECT_EQ(RunKvdPos({"-pos", "/q/new.pos", "-set", "+1", queuePath}, f.env).status, 0);
  }
  {
    SCOPED_TRACE("a file that holds no position is replaced only with -force");
    // Five bytes are too short for a position. A wrong path given by mistake would look the same,
    // so overwriting takes -force, and no undo line can be offered because an undo is written as
    // an offset and a count.
    Fixture f("12345"s);
    const auto refused = RunKvdPos({"-set", "start", "-write", queuePath}, f.env);
    EXPECT_EQ(refused.status, 4);
    EXPECT_EQ(refused.err,
              "refusing to replace /q/s.d.m.1.pos, which holds no position, without -force: failed to read current "
              "offset: unexpected EOF\n");
    const auto forced = RunKvdPos({"-set", "start", "-write", "-force", queuePath}, f.env);
    EXPECT_EQ(forced.status, 0);
    EXPECT_NE(forced.out.find("  undo       none: the old file holds no position; keep a copy of it to go back\n"),
              std::string::npos);
    EXPECT_EQ(f.fs.FileBytes(posPath), PositionFile(23, 0));
  }
  {
    SCOPED_TRACE("a queue file that cannot be opened");
    Fixture f;
    const auto got = RunKvdPos({"/q/none.log"}, f.env);
    EXPECT_EQ(got.status, 4);
    EXPECT_EQ(got.err, "open /q/none.log: no such file or directory\n");
  }
}

TEST(PosRunTest, UsageErrors) {
  const struct {
    // firstLine leaves out the pointer to -h, which the check below adds to each message. The
    // offset -1 is refused here, while an undo line may use it together with -events and
    // -unchecked. 4294967296 is one more than the largest count of 32 bits.
    std::vector<std::string> args;
    std::string firstLine;
  } cases[] = {
      {{}, "missing QUEUEFILE: name the queue file"},
      {{"-set", "middle", queuePath},
       "invalid value \"middle\" for -set: start, end, record:N, offset:O, +K or -K (N and K from 1)"},
      {{"-set", "record:0", queuePath},
       "invalid value \"record:0\" for -set: start, end, record:N, offset:O, +K or -K (N and K from 1)"},
      {{"-set", "+0", queuePath},
       "invalid value \"+0\" for -set: start, end, record:N, offset:O, +K or -K (N and K from 1)"},
      {{"-set", "offset:-1", queuePath}, "invalid value \"offset:-1\" for -set: an offset is not negative"},
      {{"-set", "end", "-events", "4294967296", queuePath},
       "invalid value \"4294967296\" for -events: a whole number from 0 to 4294967295"},
      {{"-set", "end", "-unchecked", queuePath},
       "-unchecked restores a position exactly: it needs -set offset:O and -events"},
      {{"-write", queuePath}, "-events, -unchecked, -write and -force go with -set: give -set WHERE"},
      {{"-set", "end", "-idle", "-1s", queuePath},
       "invalid value \"-1s\" for -idle: a duration such as 10s or 500ms, or 0"},
      {{"-set", "record:1,00", queuePath},
       "invalid value \"record:1,00\" for -set: start, end, record:N, offset:O, +K or -K (N and K from 1)"},
      {{queuePath, queuePath}, "one QUEUEFILE only; unexpected \"/q/s.d.m.1.log\""},
  };
  for (const auto& c : cases) {
    // This environment has no files at all, so a status of 2 also shows that the arguments are
    // judged before the queue file is opened; a missing file would give 4.
    TestEnv env;
    const auto got = RunKvdPos(c.args, env);
    EXPECT_EQ(got.status, 2) << c.firstLine;
    EXPECT_EQ(got.err, c.firstLine + " (kvd-pos -h for help)\n");
  }
  TestEnv env;
  const auto help = RunKvdPos({"-h"}, env);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(help.out.starts_with("Usage of kvd-pos:\n")) << help.out;
  EXPECT_NE(help.out.find("Exit status: 0 shown, planned or written, 2 usage error, 3"), std::string::npos);
}

TEST(PosRunTest, JSON) {
  Fixture f;
  const auto planned = RunKvdPos({"-json", "-set", "-1", queuePath}, f.env);
  EXPECT_EQ(planned.status, 0);
  // One record back from #2 leads to offset 23 with no events processed, so three records and 47 -
  // 23 = 24 bytes lie ahead. A move backwards gives a negative skipped, here -1.
  EXPECT_EQ(
      planned.out,
      R"({"queue_file":"/q/s.d.m.1.log","queue_file_bytes":null,"path":"/q/s.d.m.1.pos","path_bytes":null,)"
      R"("kind":"ok","error":null,"offset":30,"processed_events":1,"records_before":1,"lag_records":2,)"
      R"("lag_bytes":17,"plan":{"from":{"offset":30,"processed_events":1},"to":{"offset":23,)"
      R"("processed_events":0,"records_before":0,"lag_records":3,"lag_bytes":24},"skipped":-1,)"
      R"("refused":null,"nearest_before":null,"nearest_after":null,)"
      R"("undo":"kvd-pos -set offset:30 -events 1 -idle 0 -write /q/s.d.m.1.log"},"guard":null,"guard_warning":null,)"
      R"("written":false,"queue":null})"
      "\n");
  const auto refused = RunKvdPos({"-json", "-set", "offset:4", queuePath}, f.env);
  EXPECT_EQ(refused.status, 3);
  // Offset 4 lies in the header block, before the first record at 23, so there is a boundary after
  // it but none before. A refused plan keeps from and has null for to, skipped and undo.
  EXPECT_NE(
      refused.out.find(
          R"("plan":{"from":{"offset":30,"processed_events":1},"to":null,"skipped":null,)"
          R"("refused":"offset 4 lies before the end of the header block at 23",)"
          R"("nearest_before":null,"nearest_after":23,"undo":null},"guard":null,"guard_warning":null,"written":false,"queue":null})"),
      std::string::npos)
      << refused.out;
  const auto shown = RunKvdPos({"-json", queuePath}, f.env);
  EXPECT_TRUE(shown.out.ends_with(
      R"("lag_bytes":17,"plan":null,"guard":null,"guard_warning":null,"written":false,"queue":null})"
      "\n"))
      << shown.out;
}

// A queue of three files read in the order 1, 2, 10: 3, 2 and 4 records of 7 to 10 bytes.
struct QueueFixture {
  TestEnv env;
  MemFileSystem& fs = env.Mem();
  QueueFixture() {
    fs.AddFile("/q/s.d.m.1.log", QueueFile({"a", "bb", "ccc"}));
    fs.AddFile("/q/s.d.m.2.log", QueueFile({"a", "bb"}));
    // The number 10 tells order by number from order by text, in which 10 would come before 2.
    fs.AddFile("/q/s.d.m.10.log", QueueFile({"a", "bb", "ccc", "dddd"}));
    // Another queue in the same directory, whose record must not turn up in the file count or the
    // backlog of s.d.m.
    fs.AddFile("/q/other.d.m.1.log", QueueFile({"zzz"}));
  }
};

TEST(PosRunTest, AQueueShowsTheConsumersFileAndItsBacklogAcrossFiles) {
  // The backlog is the rest of the consumer's file plus the whole of the later ones, whose records
  // take 24, 15 and 34 bytes per file. At 30 in file 2 that makes 8 + 34 = 42 bytes and 1 + 4 = 5
  // records. File 1 is left out there, although its own position stands at the start, because the
  // last file with a position counts as the current one. A position off a boundary leaves the
  // backlog unknown and gives status 3.
  const struct {
    const char* label;
    std::vector<std::pair<std::string, std::string>> positions;
    int status;
    std::string head;  // the lines up to the position line
  } cases[] = {
      {"not started",
       {},
       0,
       "/q/s.d.m.1.log\n"
       "  queue      s.d.m in /q: file 1 of 3; none has a position file: not started\n"
       "             backlog 9 records, 73 bytes, 2 later files included\n"},
      {"stalled at the end of its file, the next waiting",
       {{"/q/s.d.m.1.pos", PositionFile(47, 3)}},
       0,
       "/q/s.d.m.1.log\n"
       "  queue      s.d.m in /q: file 1 of 3, the last with a position file\n"
       "             backlog 6 records, 49 bytes, 2 later files included\n"},
      {"in a middle file, the first's position behind it",
       {{"/q/s.d.m.1.pos", PositionFile(23, 0)}, {"/q/s.d.m.2.pos", PositionFile(30, 1)}},
       0,
       "/q/s.d.m.2.log\n"
       "  queue      s.d.m in /q: file 2 of 3, the last with a position file\n"
       "             backlog 5 records, 42 bytes, 1 later file included\n"},
      {"up to date in the last file",
       {{"/q/s.d.m.10.pos", PositionFile(57, 4)}},
       0,
       "/q/s.d.m.10.log\n"
       "  queue      s.d.m in /q: file 3 of 3, the last with a position file\n"
       "             backlog 0 records, 0 bytes\n"},
      {"a position that disagrees",
       {{"/q/s.d.m.2.pos", PositionFile(31, 1)}},
       3,
       "/q/s.d.m.2.log\n"
       "  queue      s.d.m in /q: file 2 of 3, the last with a position file\n"
       "             backlog unknown: the consumer's position disagrees: offset 31 is not on a record boundary\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    QueueFixture f;
    for (const auto& [path, bytes] : c.positions) f.fs.AddFile(path, bytes);
    const auto got = RunKvdPos({"/q/s.d.m"}, f.env);
    EXPECT_EQ(got.status, c.status) << got.err;
    // Compares only the lines above the position line, which are the ones a queue adds; the rest
    // is the report for a single file.
    EXPECT_EQ(got.out.substr(0, got.out.find("  position")), c.head);
  }

  QueueFixture f;
  f.fs.AddFile("/q/s.d.m.2.pos", PositionFile(30, 1));
  const auto json = RunKvdPos({"-json", "/q/s.d.m"}, f.env);
  EXPECT_TRUE(json.out.starts_with(R"({"queue_file":"/q/s.d.m.2.log",)")) << json.out;
  EXPECT_TRUE(json.out.ends_with(R"("queue":{"name":"s.d.m","directory":"/q","directory_bytes":null,"files":3,)"
                                 R"("current":2,"seq":"2","started":true,"backlog_records":5,"backlog_bytes":42,)"
                                 R"("backlog_unknown":null,"later_files":1}})"
                                 "\n"))
      << json.out;
}

TEST(PosRunTest, AQueuePlansWithinTheConsumersFileOnly) {
  QueueFixture f;
  f.fs.AddFile("/q/s.d.m.2.pos", PositionFile(30, 1));
  // start means the start of the consumer's file, not of the queue: the position in file 2 goes to
  // 23 and file 1 gets none.
  const auto within = RunKvdPos({"-set", "start", "-write", "-idle", "0", "/q/s.d.m"}, f.env);
  EXPECT_EQ(within.status, 0) << within.err;
  EXPECT_EQ(f.fs.FileBytes("/q/s.d.m.2.pos"), PositionFile(23, 0));

  // The position now stands before the first of the two records in file 2, so +3, record:9 and -1
  // all lead out of the file, and the refusal explains why no other file is chosen. Offset 31 is
  // inside this file but within its second record, an ordinary refusal without that explanation.
  const struct {
    const char* set;
    bool otherFile;
  } refusals[] = {{"+3", true}, {"record:9", true}, {"-1", true}, {"offset:31", false}};
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.set);
    const auto got = RunKvdPos({"-set", c.set, "/q/s.d.m"}, f.env);
    EXPECT_EQ(got.status, 3);
    EXPECT_EQ(got.out.find("which file the consumer reads next is its own rule's to decide") != std::string::npos,
              c.otherFile)
        << got.out;
  }
  EXPECT_EQ(f.fs.FileBytes("/q/s.d.m.2.pos"), PositionFile(23, 0));

  // Named by its file, an earlier file's position is planned as ever, with a note.
  const auto behind = RunKvdPos({"-set", "end", "/q/s.d.m.1.log"}, f.env);
  EXPECT_EQ(behind.status, 0);
  EXPECT_NE(behind.out.find("  note       the consumer stands in /q/s.d.m.2.log, a later file of the queue with a "
                            "position file: this file's position does not move it\n"),
            std::string::npos)
      << behind.out;
}

TEST(PosRunTest, AQueueThatCannotBeUsed) {
  QueueFixture f;
  // A queue has one position per file, so a single -pos cannot apply; this is a mistake in the
  // arguments and gives 2, while the two cases below depend on what is on disk and give 4.
  const auto withPos = RunKvdPos({"-pos", "/q/x.pos", "/q/s.d.m"}, f.env);
  EXPECT_EQ(withPos.status, 2);
  EXPECT_EQ(withPos.err,
            "-pos names the position file of one queue file; a queue's consumer keeps its own beside the file it "
            "reads\n");
  // The directory exists and holds files of other queues, so the listing works but finds no match,
  // unlike the next case, where the directory itself cannot be listed.
  const auto empty = RunKvdPos({"/q/s.d.n"}, f.env);
  EXPECT_EQ(empty.status, 4);
  EXPECT_EQ(empty.err, "no queue files of s.d.n in /q\n");
  const auto unlisted = RunKvdPos({"/nowhere/s.d.m"}, f.env);
  EXPECT_EQ(unlisted.status, 4);
  EXPECT_TRUE(unlisted.err.starts_with("failed to list the queue s.d.m: ")) << unlisted.err;
}

}  // namespace
}  // namespace kvd
