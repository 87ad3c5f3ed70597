// kvd-check -prom: the exposition text itself, label values that stay valid and apart
// whatever the paths, each series once, values left out where they do not apply, the
// rest of the run left as it was, and a failed write that keeps the previous metrics.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kvd/base/str_cat.h"
#include "kvd/check/report.h"
#include "kvd/check/run.h"
#include "kvd/cli/sink.h"
#include "kvd/testing/mem_file_system.h"
#include "kvd/testing/queue_file.h"
#include "kvd/testing/test_env.h"
#include "tests/support/run_command.h"

namespace kvd::check {
namespace {

using kvd::testing::ExampleHeaderBlock;
using kvd::testing::Outcome;
using kvd::testing::PositionFile;
using kvd::testing::QueueFile;
using kvd::testing::Record;
using kvd::testing::RecordOffset;
using kvd::testing::RunKvdCheck;
using kvd::testing::TestEnv;

// The text tests rest on these lengths: the three payloads make 11 bytes and the whole queue file
// 52. The record "two" starts at offset 32, so a consumer placed there has two records and 52 - 32
// = 20 bytes still to read.
const std::vector<std::string> payloads = {"one", "two", "three"};

// A queue file whose middle record is spoilt while its neighbours stay intact. The first run
// therefore holds just "one", and "two" lies beyond the break, so lag counts that stop at the
// first run see a single record here.
std::string damaged() {
  std::string bad = Record("lost");
  // One overwritten byte is enough to spoil the record. The length of the file stays the same, so
  // "two" still begins where an intact "lost" would have ended.
  bad[5] = 'X';
  return ExampleHeaderBlock() + Record("one") + bad + Record("two");
}

// The samples of an exposition, by series (name and labels as written), in order.
std::vector<std::pair<std::string, std::string>> samples(const std::string& text) {
  // A vector of pairs rather than a map, so that a series written twice shows up twice;
  // EachSeriesOnce depends on that.
  std::vector<std::pair<std::string, std::string>> found;
  size_t start = 0;
  while (start < text.size()) {
    // Splitting at raw line feeds is right even for paths that hold one, because the exposition
    // writes a line feed inside a label value as a backslash and an n.
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // HELP and TYPE lines start with a hash sign and carry no sample.
    if (line.empty() || line[0] == '#') continue;
    // The last blank, not the first: a label value may hold blanks of its own, while the value
    // after the labels has none.
    const size_t blank = line.rfind(' ');
    found.emplace_back(line.substr(0, blank), line.substr(blank + 1));
  }
  return found;
}

// Looks samples up by their full series text, labels included and in the order written. A repeated
// series collapses to its last value, so this view cannot reveal duplicates; samples() is the one
// to use for that.
std::map<std::string, std::string> byName(const std::string& text) {
  std::map<std::string, std::string> found;
  for (const auto& [series, value] : samples(text)) found[series] = value;
  return found;
}

// Compares the complete text for one clean file with one agreeing position file, so a change to
// the wording of a HELP line, the order of the metrics or the order of the labels fails here.
TEST(PromReportTest, WholeExposition) {
  TestEnv env;
  // A clock that moves at each look gives the run a duration other than zero, which the last
  // expectation needs.
  env.SetClockTick(std::chrono::microseconds(1500));
  env.Mem().AddFile("/q/s.d.m.7.log", QueueFile(payloads));
  env.Mem().AddFile("/q/s.d.m.7.pos", PositionFile(RecordOffset(payloads, 1), 1));
  // Nanoseconds since the epoch, a quarter of a second past the full second, so the metric must
  // read 1699992800.25. The int64_t makes the product 64 bits wide; it would overflow a 32-bit
  // int.
  env.Mem().SetModifiedTime("/q/s.d.m.7.pos", int64_t{1699992800} * 1000000000 + 250000000);
  const Outcome got = RunKvdCheck({"-prom", "-", "/q"}, env);
  EXPECT_EQ(got.status, statusClean) << got.err;
  EXPECT_EQ(got.err, "");
  const std::string file = R"(file="/q/s.d.m.7.log",seq="7")";
  const std::string queue = R"({directory="/q",source="s",dest="d",method="m"})";
  // Position series carry the labels of their queue file first and add the position file's path
  // after them.
  const std::string position = file + R"(,position="/q/s.d.m.7.pos")";
  // A kind is a label here, not a value: there is one sample for each end kind, with 1 on the kind
  // that holds and 0 on the others. The order of the calls below is the order expected in the
  // output.
  const auto end = [&](const char* kind, int v) {
    return StrCat("kvd_file_end{", file, ",end=\"", kind, "\"} ", v, "\n");
  };
  // The same scheme for the verdict on the position file, with kind as the label that tells the
  // samples apart.
  const auto audit = [&](const char* kind, int v) {
    return StrCat("kvd_position_audit{", position, ",kind=\"", kind, "\"} ", v, "\n");
  };
  // The order is that of the output: the queue's metrics, the file's, the position file's, then
  // the run's. For kvd_queue_current_file the closing brace is cut off the queue labels so that
  // the file labels can follow inside the same braces. The duration is copied from the output
  // itself, as it depends on how often the run looks at the clock; if the sample were missing, the
  // copy would be empty and the comparison would fail.
  const std::string want = StrCat(
      "# HELP kvd_queue_files Queue files checked in the queue.\n# TYPE kvd_queue_files gauge\n", "kvd_queue_files",
      queue, " 1\n", "# HELP kvd_queue_size_bytes Size of the queue's files.\n# TYPE kvd_queue_size_bytes gauge\n",
      "kvd_queue_size_bytes", queue, " 52\n",
      "# HELP kvd_queue_damaged_files The queue's files with status 4: damage, or a file that cannot be read.\n"
      "# TYPE kvd_queue_damaged_files gauge\n",
      "kvd_queue_damaged_files", queue, " 0\n",
      "# HELP kvd_queue_lag_records Records the consumer has still to read: the rest of its current file's first "
      "run and every record of the later files checked; absent when unknown.\n# TYPE kvd_queue_lag_records gauge\n",
      "kvd_queue_lag_records", queue, " 2\n",
      "# HELP kvd_queue_lag_bytes Bytes of the records the consumer has still to read; absent when unknown.\n"
      "# TYPE kvd_queue_lag_bytes gauge\n",
      "kvd_queue_lag_bytes", queue, " 20\n",
      "# HELP kvd_queue_position_modified_timestamp_seconds When the position file of the consumer's current file "
      "last changed: a consumer that stopped moving.\n# TYPE kvd_queue_position_modified_timestamp_seconds gauge\n",
      "kvd_queue_position_modified_timestamp_seconds", queue, " 1699992800.25\n",
      "# HELP kvd_queue_backlog_created_timestamp_seconds The header's creation time of the oldest file holding "
      "records still to read; absent when none wait.\n# TYPE kvd_queue_backlog_created_timestamp_seconds gauge\n",
      "kvd_queue_backlog_created_timestamp_seconds", queue, " 1700000000\n",
      "# HELP kvd_queue_current_file The consumer's current file, the queue's last with a position file: 1.\n"
      "# TYPE kvd_queue_current_file gauge\n",
      "kvd_queue_current_file", queue.substr(0, queue.size() - 1), ",", file, "} 1\n",
      "# HELP kvd_file_size_bytes Size of the queue file when it was checked.\n# TYPE kvd_file_size_bytes gauge\n",
      "kvd_file_size_bytes{", file, "} 52\n",
      "# HELP kvd_file_records Intact records of the first run: those a listing of the whole file shows.\n"
      "# TYPE kvd_file_records gauge\n",
      "kvd_file_records{", file, "} 3\n",
      "# HELP kvd_file_payload_bytes Payload bytes of the first run's records.\n# TYPE kvd_file_payload_bytes gauge\n",
      "kvd_file_payload_bytes{", file, "} 11\n",
      "# HELP kvd_file_recovered_records Intact records found after the first run's break.\n"
      "# TYPE kvd_file_recovered_records gauge\n",
      "kvd_file_recovered_records{", file, "} 0\n",
      "# HELP kvd_file_header_ok 1 when the header block was read and passes validation.\n"
      "# TYPE kvd_file_header_ok gauge\n",
      "kvd_file_header_ok{", file, "} 1\n",
      "# HELP kvd_file_expired 1 when the header's out-of-date time lies before the check.\n"
      "# TYPE kvd_file_expired gauge\n",
      "kvd_file_expired{", file, "} 0\n",
      "# HELP kvd_file_created_timestamp_seconds The header's creation time.\n"
      "# TYPE kvd_file_created_timestamp_seconds gauge\n",
      "kvd_file_created_timestamp_seconds{", file, "} 1700000000\n",
      "# HELP kvd_file_outdate_timestamp_seconds The header's out-of-date time.\n"
      "# TYPE kvd_file_outdate_timestamp_seconds gauge\n",
      "kvd_file_outdate_timestamp_seconds{", file, "} 1700003600\n",
      "# HELP kvd_file_status The file's status: 0 clean, 1 only a torn or zero tail, 3 a position file unreadable "
      "or in disagreement, 4 damage or a file that cannot be read.\n# TYPE kvd_file_status gauge\n",
      "kvd_file_status{", file, "} 0\n",
      "# HELP kvd_file_breaks Places where a run of intact records ends other than cleanly, by kind; those past the "
      "first 1000 count as damaged.\n# TYPE kvd_file_breaks gauge\n",
      "kvd_file_breaks{", file, ",kind=\"damaged\"} 0\n", "kvd_file_breaks{", file, ",kind=\"torn_tail\"} 0\n",
      "kvd_file_breaks{", file, ",kind=\"zero_tail\"} 0\n", "kvd_file_breaks{", file, ",kind=\"read_error\"} 0\n",
      "# HELP kvd_file_end How the file's first run ends, 1 for the one that holds; unreadable when it was not "
      "scanned.\n# TYPE kvd_file_end gauge\n",
      end("clean", 1), end("torn_tail", 0), end("zero_tail", 0), end("damaged", 0), end("read_error", 0),
      end("abandoned_tail", 0), end("unreadable", 0),
      "# HELP kvd_position_offset_bytes The offset the consumer's position file holds.\n"
      "# TYPE kvd_position_offset_bytes gauge\n",
      "kvd_position_offset_bytes{", position, "} 32\n",
      "# HELP kvd_position_processed_events The processed events count the position file holds.\n"
      "# TYPE kvd_position_processed_events gauge\n",
      "kvd_position_processed_events{", position, "} 1\n",
      "# HELP kvd_position_lag_records Records from the consumer's offset to the end of the first run.\n"
      "# TYPE kvd_position_lag_records gauge\n",
      "kvd_position_lag_records{", position, "} 2\n",
      "# HELP kvd_position_lag_bytes Bytes from the consumer's offset to the end of the first run.\n"
      "# TYPE kvd_position_lag_bytes gauge\n",
      "kvd_position_lag_bytes{", position, "} 20\n",
      "# HELP kvd_position_audit The verdict on the position file, 1 for the one that holds.\n"
      "# TYPE kvd_position_audit gauge\n",
      audit("ok", 1), audit("unreadable", 0), audit("past_end", 0), audit("not_on_boundary", 0),
      audit("count_mismatch", 0),
      "# HELP kvd_position_modified_timestamp_seconds When the position file's content last changed: a consumer "
      "that stopped moving.\n# TYPE kvd_position_modified_timestamp_seconds gauge\n",
      "kvd_position_modified_timestamp_seconds{", position, "} 1699992800.25\n",
      "# HELP kvd_check_run_timestamp_seconds When the check began.\n# TYPE kvd_check_run_timestamp_seconds gauge\n",
      "kvd_check_run_timestamp_seconds 1700000000\n",
      "# HELP kvd_check_run_duration_seconds How long the check took.\n# TYPE kvd_check_run_duration_seconds gauge\n",
      "kvd_check_run_duration_seconds ", byName(got.out)["kvd_check_run_duration_seconds"], "\n",
      "# HELP kvd_check_files Files checked, by status; paths that could not be examined count as 4.\n"
      "# TYPE kvd_check_files gauge\n",
      "kvd_check_files{status=\"0\"} 1\nkvd_check_files{status=\"1\"} 0\nkvd_check_files{status=\"3\"} 0\n",
      "kvd_check_files{status=\"4\"} 0\n");
  // This is an exact comparison, so an additional or missing sample fails it just as a wrong value
  // does.
  EXPECT_EQ(got.out, want);
  // The clock ticks 1.5 ms at each look.
  EXPECT_NE(byName(got.out)["kvd_check_run_duration_seconds"].find('.'), std::string::npos);
}

// Runs the same directory with and without -prom in several output forms. Status, standard output
// and standard error must agree, and the metrics file must hold the same bytes whatever the form.
TEST(PromReportTest, TheRestOfTheRunIsUnchanged) {
  TestEnv env;
  env.Mem().AddFile("/q/s.d.m.1.log", QueueFile(payloads));
  // One byte past a record boundary, so that the position verdict is a disagreement. With the
  // damaged second file and the cut-off tail of the third, the reports compared below have
  // findings of several kinds to print.
  env.Mem().AddFile("/q/s.d.m.1.pos", PositionFile(RecordOffset(payloads, 1) + 1, 1));
  env.Mem().AddFile("/q/s.d.m.2.log", damaged());
  env.Mem().AddFile("/q/s.d.m.3.log", QueueFile(payloads) + Record("cut").substr(0, 5));
  // The metrics on standard output serve as the reference for the files written in the loop. They
  // include the run's timestamp and duration, so the byte comparison needs a clock that reads
  // alike in every run; this test sets no tick.
  const Outcome metrics = RunKvdCheck({"-prom", "-", "/q"}, env);
  ASSERT_EQ(metrics.status, statusDamage) << metrics.err;
  // Outside /q, so the metrics file does not become one of the files in the directory being
  // checked.
  env.Mem().AddDirectory("/m");
  for (const std::vector<std::string>& form :
       {std::vector<std::string>{}, {"-json"}, {"-q"}, {"-stats", "-context=4"}}) {
    std::vector<std::string> args = form;
    args.push_back("/q");
    // This run comes before -prom is put into args, which both runs share.
    const Outcome without = RunKvdCheck(args, env);
    // Inserted at the front, because options have to come before the path.
    args.insert(args.begin(), {"-prom", "/m/k.prom"});
    const Outcome with = RunKvdCheck(args, env);
    const std::string label = StrCat(form.empty() ? "text" : form[0]);
    EXPECT_EQ(with.status, without.status) << label;
    EXPECT_EQ(with.out, without.out) << label;
    EXPECT_EQ(with.err, without.err) << label;
    EXPECT_EQ(env.Mem().FileBytes("/m/k.prom"), metrics.out) << label;
  }
  // Two documents cannot share one stream. The run is refused as a usage error with nothing
  // printed, although -json together with -prom to a file works, as the loop shows.
  const Outcome both = RunKvdCheck({"-json", "-prom", "-", "/q"}, env);
  EXPECT_EQ(both.status, statusUsage);
  EXPECT_EQ(both.out, "");
  EXPECT_EQ(both.err, "-json and -prom - cannot both write to standard output (kvd-check -h for help)\n");
}

// Checks two steps in the order they apply: a value that is not UTF-8 is first quoted as a whole,
// with its bad bytes spelled out, and then a double quote, a backslash or a line feed is escaped
// as the format requires.
TEST(PromReportTest, LabelValuesStayValidAndApart) {
  struct Case {
    const char* label;
    // The path as the file system holds it, before any quoting or escaping.
    std::string directory;
    // The label values as written, between their quotes.
    std::string directoryWritten;
    // Kept apart from directoryWritten because it cannot be built from it: when the path is not
    // UTF-8, the quotes surround the whole path, so the closing one comes after the file name and
    // not after the directory.
    std::string fileWritten;
  };
  const Case cases[] = {
      {"plain", "/q", "/q", "/q/s.d.m.1.log"},
      {"a double quote", "/q\"x", "/q\\\"x", "/q\\\"x/s.d.m.1.log"},
      {"a backslash", "/q\\x", "/q\\\\x", "/q\\\\x/s.d.m.1.log"},
      {"a line feed", "/q\nx", "/q\\nx", "/q\\nx/s.d.m.1.log"},
      {"valid UTF-8, kept", "/q\xc3\xa9", "/q\xc3\xa9", "/q\xc3\xa9/s.d.m.1.log"},
      // Quoted, then escaped: the quotes and the backslash of \xff.
      {"not UTF-8", "/q\xff", "\\\"/q\\\\xff\\\"", "\\\"/q\\\\xff/s.d.m.1.log\\\""},
  };
  for (const Case& c : cases) {
    TestEnv env;
    env.Mem().AddFile(c.directory + "/s.d.m.1.log", QueueFile(payloads));
    const Outcome got = RunKvdCheck({"-prom", "-", c.directory}, env);
    EXPECT_EQ(got.status, statusClean) << c.label << "\n" << got.err;
    const std::map<std::string, std::string> found = byName(got.out);
    // The map holds a key at most once, so a count of 1 means that the series is present exactly
    // as written here.
    EXPECT_EQ(found.count(StrCat("kvd_file_size_bytes{file=\"", c.fileWritten, "\",seq=\"1\"}")), 1u) << c.label << "\n"
                                                                                                      << got.out;
    EXPECT_EQ(found.count(StrCat("kvd_queue_files{directory=\"", c.directoryWritten,
                                 "\",source=\"s\",dest=\"d\",method=\"m\"}")),
              1u)
        << c.label;
  }
  // Fields of a name are label values too. A source that is not UTF-8 is quoted; so is one
  // that only looks quoted, which keeps the two queues apart.
  TestEnv env;
  // The source is the single byte ff and the last field the single byte fe, neither of which is
  // valid UTF-8.
  env.Mem().AddFile("/n/\xff.d.m.\xfe.log", QueueFile(payloads));
  // Here the source is six plain characters: a quote, a backslash, x, f, f and a quote. That is
  // just what quoting the byte ff yields, so if this one were left unquoted, both queues would get
  // the same labels.
  env.Mem().AddFile("/n/\"\\xff\".d.m.1.log", QueueFile(payloads));
  const Outcome got = RunKvdCheck({"-prom", "-", "/n"}, env);
  const std::map<std::string, std::string> found = byName(got.out);
  // The first is the quoted byte after escaping. The second is the literal text, quoted once more
  // and then escaped, hence its doubled backslashes.
  for (const char* source : {R"(\"\\xff\")", R"(\"\\\"\\\\xff\\\"\")"}) {
    EXPECT_EQ(found.count(StrCat(R"(kvd_queue_files{directory="/n",source=")", source, R"(",dest="d",method="m"})")),
              1u)
        << source << "\n"
        << got.out;
  }
  // The last field of the name goes through the same quoting and still serves as the seq label,
  // although it is no number.
  EXPECT_NE(got.out.find(R"(,seq="\"\\xfe\""})"), std::string::npos) << got.out;
}

// Overlapping arguments must not repeat a series or count a file twice: four paths lead to three
// files, two in /a and one in /b.
TEST(PromReportTest, EachSeriesOnce) {
  TestEnv env;
  env.Mem().AddFile("/a/s.d.m.1.log", QueueFile(payloads));
  // The consumer stands at the first record with nothing processed, so all three records of this
  // file are still waiting.
  env.Mem().AddFile("/a/s.d.m.1.pos", PositionFile(RecordOffset(payloads, 0), 0));
  env.Mem().AddFile("/a/s.d.m.2.log", damaged());
  // The same queue's name in another directory: another queue.
  env.Mem().AddFile("/b/s.d.m.1.log", QueueFile(payloads));
  // The first file by name as well as in its directory, and the second directory twice.
  const Outcome got = RunKvdCheck({"-prom", "-", "/a/s.d.m.1.log", "/a", "/b", "/b/"}, env);
  EXPECT_EQ(got.status, statusDamage) << got.err;
  std::set<std::string> seen;
  // insert reports false for a series already in the set. This walks samples() because byName
  // would hide a repetition.
  for (const auto& [series, value] : samples(got.out)) EXPECT_TRUE(seen.insert(series).second) << series;
  // Not const, since the lookups below use the index operator. A series that is absent yields an
  // empty string, which fails the comparison.
  std::map<std::string, std::string> found = byName(got.out);
  const std::string a = R"({directory="/a",source="s",dest="d",method="m"})";
  const std::string b = R"({directory="/b",source="s",dest="d",method="m"})";
  EXPECT_EQ(found["kvd_queue_files" + a], "2");
  EXPECT_EQ(found["kvd_queue_damaged_files" + a], "1");
  // The rest of the first file and the one record before the damage in the second.
  EXPECT_EQ(found["kvd_queue_lag_records" + a], "4");
  EXPECT_EQ(found["kvd_queue_files" + b], "1");
  // Without a position file the consumer has not started: every record waits.
  EXPECT_EQ(found["kvd_queue_lag_records" + b], "3");
  // The first file of /a and the one in /b are clean, and the damaged file counts under status 4.
  // Had the repeated paths been counted again, these numbers would be higher.
  EXPECT_EQ(found[R"(kvd_check_files{status="0"})"], "2");
  EXPECT_EQ(found[R"(kvd_check_files{status="4"})"], "1");
}

// A value that is unknown must be missing, not 0, because a lag of 0 would read as a consumer that
// has caught up. Each case lists samples that must appear and series that must not.
TEST(PromReportTest, ValuesThatDoNotApplyAreLeftOut) {
  // Two intact records after each stray byte, where intact records begin again: far more
  // breaks than are kept in detail.
  std::string manyBreaks = ExampleHeaderBlock();
  // The first two records form the first run. Each of the 1005 stray bytes then ends a run and is
  // followed by two more records, which gives 1005 breaks and 2 * 1005 = 2010 recovered records.
  for (int i = 0; i < 1005; ++i) manyBreaks += Record("a") + Record("a") + "X";
  manyBreaks += Record("a") + Record("a");
  struct Case {
    const char* label;
    std::string queue;
    // No value means that no position file exists, which differs from one whose content cannot be
    // read.
    std::optional<std::string> position;
    // Whole sample lines, value included.
    std::vector<std::string> present;
    // Only the start of a line, up to the opening brace, so that the series is caught whatever its
    // labels and value.
    std::vector<std::string> absent;
  };
  const std::string file = R"(file="/q/s.d.m.1.log",seq="1")";
  const std::string position = file + R"(,position="/q/s.d.m.1.pos")";
  // The offset 34 is the boundary 32 plus 2: it is still reported, but no record count can be
  // given from there. A processed count of 5 where one record precedes the offset is a mismatch,
  // yet the offset itself is a boundary, so the lag of 2 stands.
  const Case cases[] = {
      {"an empty queue file",
       "",
       std::nullopt,
       {"kvd_file_size_bytes{" + file + "} 0", "kvd_file_end{" + file + ",end=\"unreadable\"} 1",
        "kvd_file_header_ok{" + file + "} 0", "kvd_file_status{" + file + "} 4"},
       {"kvd_file_records{", "kvd_file_breaks{", "kvd_file_expired{", "kvd_file_created_timestamp_seconds{"}},
      {"a position off the record boundaries",
       QueueFile(payloads),
       PositionFile(RecordOffset(payloads, 1) + 2, 1),
       {"kvd_position_offset_bytes{" + position + "} 34",
        "kvd_position_audit{" + position + ",kind=\"not_on_boundary\"} 1"},
       {"kvd_position_lag_records{", "kvd_queue_lag_records{"}},
      {"an unreadable position file",
       QueueFile(payloads),
       "short",
       {"kvd_position_audit{" + position + ",kind=\"unreadable\"} 1"},
       {"kvd_position_offset_bytes{", "kvd_position_processed_events{", "kvd_position_lag_bytes{"}},
      {"a count that disagrees still has its lag",
       QueueFile(payloads),
       PositionFile(RecordOffset(payloads, 1), 5),
       {"kvd_position_lag_records{" + position + "} 2",
        "kvd_position_audit{" + position + ",kind=\"count_mismatch\"} 1"},
       {}},
      {"breaks past those kept in detail",
       manyBreaks,
       std::nullopt,
       {"kvd_file_breaks{" + file + ",kind=\"damaged\"} 1005", "kvd_file_recovered_records{" + file + "} 2010"},
       {}},
  };
  for (const Case& c : cases) {
    TestEnv env;
    env.Mem().AddFile("/q/s.d.m.1.log", c.queue);
    if (c.position) env.Mem().AddFile("/q/s.d.m.1.pos", *c.position);
    const Outcome got = RunKvdCheck({"-prom", "-", "/q"}, env);
    for (const std::string& line : c.present) {
      // The line feeds on both sides force a match of the full line; without the last one, a value
      // of 2 would also match 20.
      EXPECT_NE(got.out.find("\n" + line + "\n"), std::string::npos) << c.label << ": " << line << "\n" << got.out;
    }
    for (const std::string& start : c.absent) {
      // The leading line feed ties the match to the start of a line.
      EXPECT_EQ(got.out.find("\n" + start), std::string::npos) << c.label << ": " << start;
    }
  }
}

// A node exporter running as another user must still read the file after every run.
TEST(PromReportTest, TheFileKeepsItsModeAndItsLink) {
  // A file that exists keeps its mode whatever the umask; a new one gets 0666 less the umask, so
  // 077 leaves 0600 and 022 leaves 0644.
  const struct {
    const char* label;
    uint32_t oldMode;  // 0: no file before
    uint32_t umask;
    bool throughLink;
    uint32_t wantMode;
  } cases[] = {
      {"kept under a restrictive umask", 0644, 077, false, 0644},
      {"kept when wider than the umask allows", 0666, 022, false, 0666},
      {"a new file takes the umask", 0, 077, false, 0600},
      {"a link's target keeps its mode", 0640, 077, true, 0640},
      {"a link to no file yet leads to the file made", 0, 022, true, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestEnv env;
    env.Mem().AddFile("/q/s.d.m.1.log", QueueFile(payloads));
    // Where the bytes must end up. The command is given /m/k.prom in all cases, which is either
    // the file itself or a link to this path.
    const std::string file = c.throughLink ? "/exporter/kvd.prom" : "/m/k.prom";
    if (c.oldMode != 0) env.Mem().AddFile(file, "previous\n", {.mode = c.oldMode});
    env.Mem().AddDirectory("/m");
    env.Mem().AddDirectory("/exporter");
    // The target is relative to the link's own directory, so from /m it leads to
    // /exporter/kvd.prom. In the last case nothing exists there yet and the run has to create it.
    if (c.throughLink) env.Mem().AddSymlink("/m/k.prom", "../exporter/kvd.prom");
    env.Mem().SetUmask(c.umask);
    const Outcome got = RunKvdCheck({"-q", "-prom", "/m/k.prom", "/q"}, env);
    ASSERT_EQ(got.status, 0) << got.err;
    // If the link had been replaced by a plain file, the path would resolve to /m/k.prom itself.
    EXPECT_EQ(env.Mem().RealPath("/m/k.prom").Value(), file);
    // The second run prints to standard output, so it gives the expected text without touching the
    // file under test.
    EXPECT_EQ(env.Mem().FileBytes(file), RunKvdCheck({"-prom", "-", "/q"}, env).out);
    EXPECT_EQ(env.Mem().Stat(file).Value().mode, c.wantMode);
  }
}

// Fails the write at one step after another. A reader of the metrics must find the old content
// complete, never a part of the new.
TEST(PromReportTest, AFailedWriteKeepsThePreviousMetrics) {
  struct Case {
    const char* label;
    testing::WriteStep step;
  };
  const Case cases[] = {
      {"create", testing::WriteStep::Create},
      {"append", testing::WriteStep::Append},
      {"close", testing::WriteStep::Close},
      {"rename", testing::WriteStep::Rename},
  };
  for (const Case& c : cases) {
    TestEnv env;
    env.Mem().AddFile("/q/s.d.m.1.log", QueueFile(payloads));
    env.Mem().AddFile("/m/k.prom", "previous\n");
    // Set after the files are in place, so that the failure meets the run's own writes.
    env.Mem().FailWrites(c.step, EIO);
    const Outcome got = RunKvdCheck({"-q", "-prom", "/m/k.prom", "/q"}, env);
    // The queue file is intact, so this status comes from the failed write alone.
    EXPECT_EQ(got.status, statusDamage) << c.label;
    // rfind with position 0 tests for a prefix; the system's error text that follows is left open.
    EXPECT_EQ(got.err.rfind("failed to write metrics: replace /m/k.prom: ", 0), 0u) << c.label << "\n" << got.err;
    EXPECT_EQ(env.Mem().FileBytes("/m/k.prom"), "previous\n") << c.label;
    // No temporary file is left beside it.
    EXPECT_EQ(env.Mem().ListDirectory("/m").Value(), std::vector<std::string>{"k.prom"}) << c.label;
  }
}

}  // namespace
}  // namespace kvd::check
