// kvd-check over a queue: where its consumer stands across the queue's files, told alike by
// the summary line, the queue's JSON object and the metrics; tails its writer moved on from;
// the queue operand; and a file given by name, whose queue is listed once.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "kvd/base/str_cat.h"
#include "kvd/check/report.h"
#include "kvd/testing/queue_file.h"
#include "kvd/testing/test_env.h"
#include "tests/support/run_command.h"
#include "tests/support/vanishing_file_system.h"

namespace kvd::check {
namespace {

using kvd::testing::ExampleHeaderBlock;
using kvd::testing::PositionFile;
using kvd::testing::QueueFile;
using kvd::testing::Record;
using kvd::testing::RecordOffset;
using kvd::testing::RunKvdCheck;
using kvd::testing::TestEnv;
using kvd::testing::VanishingFileSystem;

// Each file of the tests holds these three records, 29 bytes of them, after a header block
// of 23: 52 bytes.
const std::vector<std::string> payloads = {"one", "two", "three"};
// The clock of the test environment stands at this moment too: a position file dated 7200 seconds
// earlier is reported as written 120m ago. The expected creation times are written out from it,
// 1699999820 being 180 seconds before, so a change here has to be carried into the tables.
constexpr int64_t now = 1700000000;
// With it the record boundaries of an undamaged file are 23, 32, 41 and 52: each record takes its
// payload plus 6 bytes, so 9, 9 and 11. The offsets and byte counts expected below rest on these
// four numbers.
constexpr int64_t headerBlock = 23;

// File k of a queue, made k minutes before the clock of the tests.
std::string made(int k, const std::string& after = "") {
  // The outdate time does not move with k, only the creation time does. The text in `after`
  // follows the last record as raw bytes, which is how the tests make torn and zero tails.
  return QueueFile(payloads, {.version = 1, .maxCount = 1000, .createdTime = now - 60 * k, .outdateTime = now + 3600}) +
         after;
}

std::string atRecord(size_t n) {
  // Offset and count come from the same n, so the position agrees with an undamaged file: n = 2
  // gives offset 41 and a count of 2, and n = 3 the end of the file at 52.
  return PositionFile(RecordOffset(payloads, n, headerBlock), static_cast<uint32_t>(n));
}

// The first record, then one whose end marker is gone, then two intact ones: a first run of
// one record, 9 bytes.
std::string damagedMade(int k) {
  std::string bad = Record("lost");
  // A record is a marker, four length bytes, a second marker and then the payload, so index 5 is
  // the second marker. The length before it stays intact.
  bad[5] = 'X';
  // The cut at offset 32 keeps the header block and the first record. With 10 bytes of broken
  // record, then 9 and 11 after it, the file is 62 bytes.
  return made(k).substr(0, static_cast<size_t>(RecordOffset(payloads, 1, headerBlock))) + bad + Record("two") +
         Record("three");
}

// The value of member `name` in the JSON line, as its text.
std::string member(const std::string& line, const std::string& name) {
  std::smatch m;
  // Only the first match counts, so the caller passes a single object. A string keeps its quotes,
  // which is why the table writes them around a file's number, and an absent member gives
  // "missing", distinct from a null.
  if (!std::regex_search(line, m, std::regex("\"" + name + "\":(-?[0-9]+|null|true|false|\"[^\"]*\")"))) {
    return "missing";
  }
  return m[1];
}

// The value of a metric's sample for the queue /q/s.d.m, "absent" when there is none.
std::string metric(const std::string& text, const std::string& name, const std::string& more = "") {
  // The label set is spelled out up to its closing brace, so a series with further labels matches
  // only when `more` names them, in order. The newline put in front below ties the match to the
  // start of a line.
  const std::string series = StrCat(name, R"({directory="/q",source="s",dest="d",method="m")", more, "} ");
  const size_t at = text.find("\n" + series);
  if (at == std::string::npos) return "absent";
  const size_t from = at + 1 + series.size();
  return text.substr(from, text.find('\n', from) - from);
}

TEST(CheckQueueTest, WhereTheConsumerStandsAcrossTheQueue) {
  struct Case {
    const char* label;
    // Each key is what follows /q/s.d.m. in the file name: one ending in .pos is taken as it is,
    // any other gets .log added.
    std::vector<std::pair<std::string, std::string>> files;
    int status;
    // The summary line after "queue /q/s.d.m: ".
    std::string line;
    // The backlog as JSON has it: a number or null; the metrics have the same or none.
    std::string records, bytes;
    // The consumer's current file's field 3, null when it has not started.
    std::string seq;
    // The oldest file holding backlog: its creation time, null for none.
    std::string oldestCreated;
    // A file that goes the moment it is opened.
    std::string vanishing = "";
  };
  const std::string age = ", position written 120m ago";
  // The backlog is what remains in the consumer's file after its position, plus the later files.
  // For a position at record 1 of the first of three files that is 2 records of 20 bytes, then 3
  // and 3 of 29 bytes each time: 8 records, 78 bytes. The consumer's file is the last one in queue
  // order with a position file, so an older position is ignored. A damaged file adds only its
  // first run: 1 + 1 + 3 records and 11 + 9 + 29 bytes make 5 and 49.
  const Case cases[] = {
      {"no position file",
       {{"1", made(3)}, {"2", made(2)}, {"3", made(1)}},
       statusClean,
       "3 files, 9 records, 156 bytes; consumer not started, no position file; backlog 9 records, 87 bytes, oldest "
       "in file 1; no damaged file",
       "9",
       "87",
       "null",
       "1699999820"},
      {"a position on the first file",
       {{"1", made(3)}, {"1.pos", atRecord(1)}, {"2", made(2)}, {"3", made(1)}},
       statusClean,
       "3 files, 9 records, 156 bytes; consumer in file 1 at offset 32" + age +
           "; backlog 8 records, 78 bytes, oldest in file 1; no damaged file",
       "8",
       "78",
       "\"1\"",
       "1699999820"},
      {"a position on a middle file, a stale one before it",
       {{"1", made(3)}, {"1.pos", atRecord(1)}, {"2", made(2)}, {"2.pos", atRecord(0)}, {"3", made(1)}},
       statusClean,
       "3 files, 9 records, 156 bytes; consumer in file 2 at offset 23" + age +
           "; backlog 6 records, 58 bytes, oldest in file 2; no damaged file",
       "6",
       "58",
       "\"2\"",
       "1699999880"},
      {"a position at the end of the last file",
       {{"1", made(2)}, {"2", made(1)}, {"2.pos", atRecord(3)}},
       statusClean,
       "2 files, 6 records, 104 bytes; consumer in file 2 at offset 52" + age +
           "; backlog 0 records: up to date; no damaged file",
       "0",
       "0",
       "\"2\"",
       "null"},
      {"stalled at a file boundary, a later file waiting",
       {{"1", made(2)}, {"1.pos", atRecord(3)}, {"2", made(1)}},
       statusClean,
       "2 files, 6 records, 104 bytes; consumer in file 1 at offset 52" + age +
           "; backlog 3 records, 29 bytes, oldest in file 2; no damaged file",
       "3",
       "29",
       "\"1\"",
       "1699999940"},
      {"gaps in field 3",
       {{"1", made(3)}, {"1.pos", atRecord(3)}, {"5", made(2)}, {"9", made(1)}},
       statusClean,
       "3 files, 9 records, 156 bytes; consumer in file 1 at offset 52" + age +
           "; backlog 6 records, 58 bytes, oldest in file 5; no damaged file",
       "6",
       "58",
       "\"1\"",
       "1699999880"},
      {"9 before 10, by value",
       {{"10", made(1)}, {"10.pos", atRecord(1)}, {"9", made(2)}, {"9.pos", atRecord(0)}},
       statusClean,
       "2 files, 6 records, 104 bytes; consumer in file 10 at offset 32" + age +
           "; backlog 2 records, 20 bytes, oldest in file 10; no damaged file",
       "2",
       "20",
       "\"10\"",
       "1699999940"},
      {"a field 3 that is no number comes after the numbers",
       {{"1a", made(1)}, {"2", made(2)}, {"2.pos", atRecord(3)}},
       statusClean,
       "2 files, 6 records, 104 bytes; consumer in file 2 at offset 52" + age +
           "; backlog 3 records, 29 bytes, oldest in file 1a; no damaged file",
       "3",
       "29",
       "\"2\"",
       "1699999940"},
      {"a file removed during the walk",
       {{"1", made(3)}, {"1.pos", atRecord(3)}, {"2", made(2)}, {"3", made(1)}},
       statusClean,
       "2 files, 6 records, 104 bytes; consumer in file 1 at offset 52" + age +
           "; backlog 3 records, 29 bytes, oldest in file 3; no damaged file",
       "3",
       "29",
       "\"1\"",
       "1699999940",
       "/q/s.d.m.2.log"},
      {"a damaged middle file counts its first run",
       {{"1", made(3)}, {"1.pos", atRecord(2)}, {"2", damagedMade(2)}, {"3", made(1)}},
       statusDamage,
       "3 files, 7 records, 166 bytes; consumer in file 1 at offset 41" + age +
           "; backlog 5 records, 49 bytes, oldest in file 1; 1 DAMAGED file",
       "5",
       "49",
       "\"1\"",
       "1699999820"},
      {"an abandoned torn tail",
       {{"1", made(2, Record("cut short").substr(0, 9))}, {"1.pos", atRecord(3)}, {"2", made(1)}},
       statusDamage,
       "2 files, 6 records, 113 bytes; consumer in file 1 at offset 52" + age +
           "; backlog 3 records, 29 bytes, oldest in file 2; 1 DAMAGED file",
       "3",
       "29",
       "\"1\"",
       "1699999940"},
      {"an abandoned zero tail, and the newest file's torn tail",
       {{"1", made(2, std::string(512, '\0'))}, {"2", made(1, Record("cut").substr(0, 4))}},
       statusDamage,
       "2 files, 6 records, 620 bytes; consumer not started, no position file; backlog 6 records, 58 bytes, oldest "
       "in file 1; 1 DAMAGED file",
       "6",
       "58",
       "null",
       "1699999880"},
      {"a current position that disagrees",
       {{"1", made(2)}, {"2", made(1)}, {"2.pos", PositionFile(RecordOffset(payloads, 1, headerBlock) + 1, 1)}},
       statusPosition,
       "2 files, 6 records, 104 bytes; consumer in file 2 at offset 33" + age +
           "; BACKLOG UNKNOWN: the consumer's position disagrees: offset 33 is not on a record boundary; no "
           "damaged file",
       "null",
       "null",
       "\"2\"",
       "null"},
  };
  for (const Case& c : cases) {
    // A new file system for each case, since the file named here disappears during the run and the
    // files of one case must not reach the next.
    VanishingFileSystem fs(c.vanishing);
    for (const auto& [seq, bytes] : c.files) {
      const std::string path = StrCat("/q/s.d.m.", seq, seq.ends_with(".pos") ? "" : ".log");
      fs.Mem().AddFile(path, bytes);
      // The modification time is in nanoseconds. Two hours before the clock gives the 120m of the
      // text, the 7200 seconds of the JSON and the 1699992800 of the metrics.
      if (seq.ends_with(".pos")) fs.Mem().SetModifiedTime(path, (now - 7200) * 1000000000);
    }
    TestEnv env(fs);
    const auto text = RunKvdCheck({"/q/s.d.m"}, env);
    EXPECT_EQ(text.status, c.status) << c.label << "\n" << text.err;
    // The summary comes after the reports of the files, so the search runs from the back.
    // Comparing to the end of the output also shows that nothing follows the summary.
    const size_t last = text.out.rfind("\nqueue ");
    ASSERT_NE(last, std::string::npos) << c.label << "\n" << text.out;
    EXPECT_EQ(text.out.substr(last + 1), "queue /q/s.d.m: " + c.line + "\n") << c.label;

    const auto json = RunKvdCheck({"-json", "/q"}, env);
    const size_t at = json.out.rfind("\n{\"queue\":");
    ASSERT_NE(at, std::string::npos) << c.label << "\n" << json.out;
    const std::string object = json.out.substr(at + 1);
    EXPECT_EQ(member(object, "backlog_records"), c.records) << c.label;
    EXPECT_EQ(member(object, "backlog_bytes"), c.bytes) << c.label;
    EXPECT_EQ(member(object, "current_seq"), c.seq) << c.label;
    EXPECT_EQ(member(object, "started"), c.seq == "null" ? "false" : "true") << c.label;
    EXPECT_EQ(member(object, "oldest_created_time"), c.oldestCreated) << c.label;
    EXPECT_EQ(member(object, "position_age_seconds"), c.seq == "null" ? "null" : "7200") << c.label;

    const auto prom = RunKvdCheck({"-prom", "-", "/q"}, env);
    // A figure that JSON gives as null has no sample at all in the metrics, so an unknown backlog
    // cannot be read as a backlog of 0.
    const auto orAbsent = [](const std::string& v) { return v == "null" ? "absent" : v; };
    EXPECT_EQ(metric(prom.out, "kvd_queue_lag_records"), orAbsent(c.records)) << c.label;
    EXPECT_EQ(metric(prom.out, "kvd_queue_lag_bytes"), orAbsent(c.bytes)) << c.label;
    EXPECT_EQ(metric(prom.out, "kvd_queue_backlog_created_timestamp_seconds"), orAbsent(c.oldestCreated)) << c.label;
    EXPECT_EQ(metric(prom.out, "kvd_queue_position_modified_timestamp_seconds"),
              c.seq == "null" ? "absent" : "1699992800")
        << c.label;
    const std::string seq = c.seq == "null" ? "" : c.seq.substr(1, c.seq.size() - 2);
    EXPECT_EQ(
        metric(prom.out, "kvd_queue_current_file", StrCat(R"(,file="/q/s.d.m.)", seq, R"(.log",seq=")", seq, "\"")),
        c.seq == "null" ? "absent" : "1")
        << c.label;
    EXPECT_EQ(metric(prom.out, "kvd_queue_damaged_files"), member(object, "damaged_files")) << c.label;
  }
}

TEST(CheckQueueTest, AbandonedTailsAndFilesGivenByName) {
  VanishingFileSystem fs;
  // The 9 bytes are the 6 in front of the payload and 3 of its 9 bytes, which is what the report
  // below says it found.
  const std::string torn = Record("cut short").substr(0, 9);
  fs.Mem().AddFile("/q/s.d.m.9.log", made(2, torn));
  fs.Mem().AddFile("/q/s.d.m.9.pos", atRecord(3));
  // File 10 is the newest of its queue, so its zeros may still be written over, while its presence
  // makes the torn tail of file 9 an abandoned one. In /r the same torn bytes end the only file
  // and stay an ordinary torn tail.
  fs.Mem().AddFile("/q/s.d.m.10.log", made(1, std::string(8, '\0')));
  fs.Mem().AddFile("/r/s.d.m.1.log", made(1, torn));
  fs.Mem().AddFile("/c/s.d.m.1.log", made(2));
  fs.Mem().AddFile("/c/s.d.m.2.log", made(1));
  TestEnv env(fs);
  // As a shell's glob gives them, 10 before 9.
  const std::vector<std::string> named = {"/q/s.d.m.10.log", "/q/s.d.m.9.log", "/r/s.d.m.1.log", "/c/s.d.m.1.log"};
  std::vector<std::string> args = {"-context=0"};
  args.insert(args.end(), named.begin(), named.end());
  const auto text = RunKvdCheck(args, env);
  EXPECT_EQ(text.status, statusDamage) << text.err;
  // The file named alone is checked alone: its queue's other files only tell whether the
  // writer moved on from a tail, each directory listed once for that, and no summary
  // follows. A file without a tail needs no listing.
  EXPECT_EQ(fs.Listings(), (std::map<std::string, int>{{"/q", 1}, {"/r", 1}}));
  EXPECT_EQ(text.out.find("\nqueue "), std::string::npos) << text.out;
  const std::string nine = text.out.substr(text.out.find("/q/s.d.m.9.log\n"));
  // A blank line parts one file's report from the next; the + 1 keeps the newline that ends the
  // last line of this one.
  EXPECT_EQ(nine.substr(0, nine.find("\n\n") + 1),
            "/q/s.d.m.9.log\n"
            "  verdict    ABANDONED TAIL (status 4)\n"
            "  size       61 bytes\n"
            "  header     version 1, max count 1000\n"
            "  created    2023-11-14T22:11:20Z (1699999880)\n"
            "  outdates   2023-11-14T23:13:20Z (1700003600)\n"
            "  records    3 intact, 11 bytes of payload, offsets 23 to 52\n"
            "  end        abandoned tail at offset 52\n"
            "  break 1    torn tail at offset 52 (0x34), record #4\n"
            "             expected payload of 9 bytes, found 3 bytes before the end\n"
            "             abandoned tail: the torn record #4 at offset 52, 9 bytes of it there, was left when the "
            "writer moved on to a later file and will never be whole\n"
            "  position   /q/s.d.m.9.pos: ok\n"
            "             offset 52, processed_events 3, 3 records before it\n"
            "             lag 0 records (0.0%), 0 bytes: at the end of the file, the queue going on in a later one\n");
  // The newest file's tails may still be written.
  EXPECT_NE(text.out.find("zero tail: space allocated but never written (status 1)"), std::string::npos);
  EXPECT_NE(text.out.find("torn tail: a writer may still be appending (status 1)"), std::string::npos);

  const auto json = RunKvdCheck({"-json", "/q/s.d.m.9.log"}, env);
  EXPECT_NE(json.out.find(R"("first_run_end":52,"end":"abandoned_tail","breaks":[{"offset":52,"record":4,)"
                          R"("kind":"torn_tail",)"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find(R"("skipped_bytes":9,)"), std::string::npos) << json.out;

  // The metrics take the files in the queue's order, whatever the order given.
  args = {"-prom", "-"};
  args.insert(args.end(), named.begin(), named.end());
  const auto prom = RunKvdCheck(args, env);
  EXPECT_NE(prom.out.find(R"(kvd_file_end{file="/q/s.d.m.9.log",seq="9",end="abandoned_tail"} 1)"), std::string::npos);
  EXPECT_NE(prom.out.find(R"(kvd_file_status{file="/q/s.d.m.9.log",seq="9"} 4)"), std::string::npos);
  EXPECT_NE(prom.out.find(R"(kvd_file_end{file="/r/s.d.m.1.log",seq="1",end="torn_tail"} 1)"), std::string::npos);
  EXPECT_EQ(metric(prom.out, "kvd_queue_damaged_files"), "1");
  // The position stands at 52, the end of file 9's records, so the 3 records of lag are those of
  // file 10. Had the order given been kept, file 10 would come before file 9 and add nothing.
  EXPECT_EQ(metric(prom.out, "kvd_queue_lag_records"), "3");
  EXPECT_EQ(metric(prom.out, "kvd_queue_current_file", R"(,file="/q/s.d.m.9.log",seq="9")"), "1");
}

TEST(CheckQueueTest, TheQueueOperand) {
  TestEnv env;
  env.Mem().AddFile("/q/s.d.m.1.log", made(1));
  env.Mem().AddFile("/q/t.d.m.1.log", made(1));
  // A file by that name keeps its meaning.
  env.Mem().AddFile("/q/a.b.c", made(1));
  // An operand without a directory is looked up here, which is also why the message for x.y.z
  // names /q.
  env.Mem().SetWorkingDirectory("/q");
  const auto got = RunKvdCheck({"-json", "s.d.m", "x.y.z", "/q/a.b.c"}, env);
  EXPECT_EQ(got.status, statusClean) << got.err;
  EXPECT_EQ(got.err, "no queue files in /q/x.y.z\n");
  std::vector<std::string> lines;
  // Keeps each line up to its first comma, enough to tell which object it is. The newline at the
  // very end moves `at` to the size of the output and ends the loop.
  for (size_t at = 0; at < got.out.size(); at = got.out.find('\n', at) + 1) {
    lines.push_back(got.out.substr(at, got.out.find_first_of(",", at) - at));
  }
  // Only the queue operand gets a queue line, and t.d.m in the same directory is left out. The
  // name a.b.c has the form of a queue, but a file of that name exists, so it is checked as a
  // file.
  EXPECT_EQ(lines,
            (std::vector<std::string>{R"({"file":"/q/s.d.m.1.log")", R"({"queue":"s.d.m")", R"({"file":"/q/a.b.c")"}));
}

}  // namespace
}  // namespace kvd::check
