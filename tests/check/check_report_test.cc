/*
 * Pins down the text and JSON reports by filling in FileReport values by hand and comparing what
 * TextReport and JSONReport make of them; no scan runs here. The fixtures cleanFile and
 * damagedFile take their offsets from the same payload lists that produce the bytes, and tests
 * then change a few fields of a fresh one. One report per layout is compared whole, after which
 * single lines or JSON members are looked up, the latter through JSONValue. Since nothing derives
 * one field from another, a test that changes one must also adjust those that go with it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/escaping.h"
#include "kvd/check/json_report.h"
#include "kvd/check/text_report.h"
#include "kvd/coding/coding.h"
#include "kvd/json/reader.h"
#include "kvd/testing/mem_file_system.h"
#include "kvd/testing/queue_file.h"

namespace kvd::check {
namespace {

constexpr std::string_view queuePath = "/q/orders.billing.push.1.log";
constexpr std::string_view positionPath = "/q/orders.billing.push.1.pos";

// The example header as a check reads it.
QueueFileCheck headerChecked(int64_t size) {
  // The error fields keep their defaults, which the reports take as a file that opened and a
  // header that is valid. Tests of failures set them afterwards.
  QueueFileCheck check;
  check.path = queuePath;
  check.size = size;
  check.headerRead = true;
  // The block is 23 bytes long, so this is also where the records begin: both fixtures use the
  // same constant for dataStart.
  check.header.size = testing::exampleHeaderBlockSize;
  check.header.header = {
      .Version = 1, .MaxCount = 1000, .CreatedTime = 1700000000, .OutdateTime = 1700003600, .unknownFields = {}};
  return check;
}

// Six records, all intact, and a consumer that has processed four of them.
FileReport cleanFile() {
  // The payloads are 11, 4, 0, 11, 4 and 5 bytes long, 35 in all. A record adds 6 bytes to its
  // payload, namely a marker, a four-byte size and a second marker, so the file has 23 + 35 + 6 *
  // 6 = 94 bytes. The empty payload still makes a record and has to be counted.
  const std::vector<std::string> payloads = {R"({"order":1})", "ping", "", R"({"order":2})", "pong", R"([1,2])"};
  const std::string bytes = testing::QueueFile(payloads);
  FileReport report;
  report.path = queuePath;
  report.check = headerChecked(static_cast<int64_t>(bytes.size()));
  ScanResult scan;
  scan.dataStart = testing::exampleHeaderBlockSize;
  scan.end = static_cast<int64_t>(bytes.size());
  scan.records = 6;
  scan.payloadBytes = 35;
  // Without a break the first run reaches the end of the file, so both offsets are 94 and breaks
  // stays empty.
  scan.firstRunEnd = scan.end;
  report.check.scan = scan;
  PositionAudit audit;
  audit.path = positionPath;
  // The four processed records take 11 + 4 + 0 + 11 payload bytes and 4 * 6 of overhead, so the
  // consumer stands at 23 + 26 + 24 = 73.
  audit.position = Position{.currentOffset = testing::RecordOffset(payloads, 4), .processedEvents = 4};
  audit.recordsBefore = 4;
  audit.lagRecords = 2;
  // The two records still to come hold "pong" and "[1,2]": 4 + 5 + 2 * 6 = 21, which is the
  // distance from 73 to 94. Lag in bytes covers whole records, not just payloads.
  audit.lagBytes = 4 + 5 + 2 * testing::recordOverhead;
  report.check.positions.push_back(audit);
  return report;
}

// The payloads of the damaged example: seven records of which the third has lost its
// start marker and the sixth its size, so that each break is followed by intact records.
const std::vector<std::string>& damagedPayloads() {
  // Kept as they were before the damage, because RecordOffset works from their sizes. The records
  // start at 23, 40, 50, 67, 77, 94 and 104, and the file ends at 121.
  static const std::vector<std::string> payloads = {R"({"order":1})", "ping", R"({"order":2})", "pong",
                                                    R"({"order":3})", "tail", R"({"order":4})"};
  return payloads;
}

// Both edits overwrite bytes in place. If one changed the length, the offsets that RecordOffset
// gives for later records would no longer fit the bytes.
std::string damagedBytes() {
  std::string bytes = testing::QueueFile(damagedPayloads());
  // Index 2 is the third record, at offset 50. The letter is the 0x41 that the first break names
  // as found in place of 0x7e.
  bytes[static_cast<size_t>(testing::RecordOffset(damagedPayloads(), 2))] = 'A';
  // The + 1 steps over the start marker at 94, which stays intact, to the four size bytes behind
  // it. With all bits set they read as 4294967295, above the limit of 10485760, so here the size
  // is the finding and not the marker.
  bytes.replace(static_cast<size_t>(testing::RecordOffset(damagedPayloads(), 5)) + 1, 4, "\xff\xff\xff\xff");
  return bytes;
}

// The skipped bytes are worked out from the two offsets so that they cannot disagree with them: 67
// - 50 = 17 for the first break and 104 - 94 = 10 for the second. Breaks without a resync point
// are not made here; endWithTail builds those at the end of a file.
Break breakAt(int64_t offset, int64_t record, std::string expected, std::string found, int64_t resync,
              int64_t recordsAfter, int64_t payloadBytesAfter) {
  Break b;
  b.offset = offset;
  b.record = record;
  b.kind = RunEnd::Damaged;
  b.expected = std::move(expected);
  b.found = std::move(found);
  b.resyncOffset = resync;
  b.skippedBytes = resync - offset;
  b.recordsAfter = recordsAfter;
  b.payloadBytesAfter = payloadBytesAfter;
  return b;
}

// The checked file, open as a check leaves it, for the report to show the bytes around
// the breaks from.
std::unique_ptr<File> openChecked(const std::string& bytes) {
  // The file system is a local and is gone once this returns, so the report relies on an open File
  // staying readable without it.
  testing::MemFileSystem fs;
  fs.AddFile(std::string(queuePath), bytes);
  return std::move(fs.Open(std::string(queuePath))).Value();
}

// Describes damagedBytes() as a finished check. Only the two records before offset 50 count in
// records and payloadBytes; the three intact ones behind the breaks go into the recovered figures.
// Together that is five of the seven payloads, the same five that the salvage cases keep.
FileReport damagedFile() {
  const std::string bytes = damagedBytes();
  const auto at = [](size_t n) { return testing::RecordOffset(damagedPayloads(), n); };
  FileReport report;
  report.path = queuePath;
  report.check = headerChecked(static_cast<int64_t>(bytes.size()));
  ScanResult scan;
  scan.dataStart = testing::exampleHeaderBlockSize;
  scan.end = static_cast<int64_t>(bytes.size());
  scan.records = 2;
  scan.payloadBytes = 11 + 4;
  scan.firstRunEnd = at(2);
  scan.endKind = RunEnd::Damaged;
  // The hexdump is read from this file, so it has to hold the very bytes that the offsets below
  // belong to.
  report.check.file = openChecked(bytes);
  scan.breaks.push_back(breakAt(at(2), 3, "start marker 0x7e", "0x41", at(3), 2, 4 + 11));
  // Record numbers count intact records only: two before the first break and two after it make
  // this one number 5, although it is the sixth in the payload list.
  scan.breaks.push_back(breakAt(at(5), 5, "payload size at most 10485760", "payload size 4294967295", at(6), 1, 11));
  scan.breakCount = 2;
  scan.recoveredRecords = 3;
  scan.recoveredPayloadBytes = 4 + 11 + 11;
  report.check.scan = scan;
  PositionAudit audit;
  audit.path = positionPath;
  audit.position = Position{.currentOffset = at(1), .processedEvents = 1};
  // Lag is measured within the first run alone. One of its two records is processed, which leaves
  // "ping": 1 of 2 is 50.0%, and 4 + 6 is 10 bytes. The recovered records do not enter into it.
  audit.recordsBefore = 1;
  audit.lagRecords = 1;
  audit.lagBytes = 4 + testing::recordOverhead;
  report.check.positions.push_back(audit);
  report.status = statusDamage;
  return report;
}

// The report of the damaged example, whole, so that a reader sees the layout.
TEST(CheckReportTest, TextReportOfDamagedFile) {
  // The default options show 32 bytes on either side of a break. For offset 50 that is 18 to 82,
  // so the row at 16 begins with two blank cells. For offset 94 it would be 62 to 126, but the
  // file ends at 121 and the last row stops there. The carets point at the broken byte twice, once
  // among the hex digits and once among the characters.
  EXPECT_EQ(TextReport(damagedFile(), TextReportOptions()),
            "/q/orders.billing.push.1.log\n"
            "  verdict    DAMAGED (status 4)\n"
            "  size       121 bytes\n"
            "  header     version 1, max count 1000\n"
            "  created    2023-11-14T22:13:20Z (1700000000)\n"
            "  outdates   2023-11-14T23:13:20Z (1700003600)\n"
            "  records    2 intact, 15 bytes of payload, offsets 23 to 50\n"
            "  end        damaged at offset 50\n"
            "  break 1    damaged at offset 50 (0x32), record #3\n"
            "             expected start marker 0x7e, found 0x41\n"
            "             resync at offset 67, 17 bytes skipped; 2 intact records from there\n"
            "    00000010        90 fe cf aa 06 7e  00 00 00 0b 7e 7b 22 6f  |  .....~....~{\"o|\n"
            "    00000020  72 64 65 72 22 3a 31 7d  7e 00 00 00 04 7e 70 69  |rder\":1}~....~pi|\n"
            "    00000030  6e 67 41 00 00 00 0b 7e  7b 22 6f 72 64 65 72 22  |ngA....~{\"order\"|\n"
            "                    ^^                                             ^\n"
            "    00000040  3a 32 7d 7e 00 00 00 04  7e 70 6f 6e 67 7e 00 00  |:2}~....~pong~..|\n"
            "    00000050  00 0b 7e                                          |..~             |\n"
            "  break 2    damaged at offset 94 (0x5e), record #5\n"
            "             expected payload size at most 10485760, found payload size 4294967295\n"
            "             resync at offset 104, 10 bytes skipped; 1 intact record from there\n"
            "    00000030                                             72 22  |              r\"|\n"
            "    00000040  3a 32 7d 7e 00 00 00 04  7e 70 6f 6e 67 7e 00 00  |:2}~....~pong~..|\n"
            "    00000050  00 0b 7e 7b 22 6f 72 64  65 72 22 3a 33 7d 7e ff  |..~{\"order\":3}~.|\n"
            "                                                         ^^                    ^\n"
            "    00000060  ff ff ff 7e 74 61 69 6c  7e 00 00 00 0b 7e 7b 22  |...~tail~....~{\"|\n"
            "    00000070  6f 72 64 65 72 22 3a 34  7d                       |order\":4}       |\n"
            "  recovered  3 records, 26 bytes of payload, after the damage\n"
            "  position   /q/orders.billing.push.1.pos: ok\n"
            "             offset 40, processed_events 1, 1 record before it\n"
            "             lag 1 record (50.0%), 10 bytes\n");
}

TEST(CheckReportTest, TextReportOfCleanFileInAZone) {
  TextReportOptions options;
  // A fixed offset needs no time zone data and does not depend on the machine's own zone. Nine
  // hours move 22:13:20Z to 07:13:20 on the next day, so the date has to change too, while the
  // seconds in parentheses stay the same.
  options.zone = absl::FixedTimeZone(9 * 3600);
  EXPECT_EQ(TextReport(cleanFile(), options),
            "/q/orders.billing.push.1.log\n"
            "  verdict    clean (status 0)\n"
            "  size       94 bytes\n"
            "  header     version 1, max count 1000\n"
            "  created    2023-11-15T07:13:20+09:00 (1700000000)\n"
            "  outdates   2023-11-15T08:13:20+09:00 (1700003600)\n"
            "  records    6 intact, 35 bytes of payload, offsets 23 to 94\n"
            "  end        clean at offset 94\n"
            "  position   /q/orders.billing.push.1.pos: ok\n"
            "             offset 73, processed_events 4, 4 records before it\n"
            "             lag 2 records (33.3%), 21 bytes\n");
}

// A tail break at the end of the clean example's records.
void endWithTail(FileReport* report, RunEnd kind, std::string expected, std::string found, int status) {
  // The report must already have a scan, and one without breaks, because breakCount is set to 1
  // below and not raised. Starting from cleanFile, the break lands at offset 94 as record 7.
  ScanResult& scan = *report->check.scan;
  Break b;
  b.offset = scan.firstRunEnd;
  b.record = scan.records + 1;
  b.kind = kind;
  b.expected = std::move(expected);
  b.found = std::move(found);
  b.skippedBytes = 9;
  // The scan's end and the file size grow together, from 94 to 103, while firstRunEnd stays at 94.
  // The break gets no resyncOffset, and that is what makes the report say "9 bytes to the end of
  // the file".
  scan.end += 9;
  report->check.size += 9;
  scan.endKind = kind;
  scan.breaks.push_back(b);
  scan.breakCount = 1;
  report->status = status;
}

// A newline at the very end adds no empty last line, but a blank line in the middle is kept. The
// pieces are copied into strings, so the result may outlive the text, as it does when the return
// value of TextReport is passed in directly.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    out.emplace_back(text.substr(0, end));
    // When no newline is left, end is npos, and npos + 1 would wrap around to 0: nothing would be
    // removed and the loop would never finish.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return out;
}

// Each finding in its own words; the whole report is made and only the lines that differ
// from the examples are looked for.
TEST(CheckReportTest, TextReportFindings) {
  const struct {
    const char* label;
    // A function and not a finished report, so that each case changes a fixture of its own.
    FileReport (*base)();
    std::function<void(FileReport*)> change;
    // These are whole lines that must match exactly, indentation included, whereas unwanted holds
    // only the beginnings of lines. Its default lets a case without any leave it out.
    std::vector<std::string> want;
    std::vector<std::string> unwanted = {};
  } cases[] = {
      {"torn tail",
       cleanFile,
       [](FileReport* r) { endWithTail(r, RunEnd::TornTail, "payload of 40 bytes", "8 bytes before the end", 1); },
       {"  verdict    torn tail: a writer may still be appending (status 1)", "  end        torn tail at offset 94",
        "  break 1    torn tail at offset 94 (0x5e), record #7",
        "             expected payload of 40 bytes, found 8 bytes before the end",
        "             9 bytes to the end of the file"},
       {"  recovered"}},
      {"zero tail",
       cleanFile,
       [](FileReport* r) { endWithTail(r, RunEnd::ZeroTail, "", "zeros to the end", 1); },
       {"  verdict    zero tail: space allocated but never written (status 1)",
        "  break 1    zero tail at offset 94 (0x5e), record #7", "             found zeros to the end"}},
      {"read error",
       cleanFile,
       [](FileReport* r) { endWithTail(r, RunEnd::ReadError, "", "read: input/output error", 4); },
       {"  verdict    READ ERROR (status 4)", "  end        read error at offset 94"}},
      {"damage without resync",
       damagedFile,
       [](FileReport* r) {
         // The second break, the resync point and the counts of later records have to go together,
         // or the report would contradict itself. What remains is a single gap from offset 50 to
         // the end, 121 - 50 = 71 bytes.
         ScanResult& scan = *r->check.scan;
         scan.breaks.resize(1);
         scan.breakCount = 1;
         scan.breaks[0].resyncOffset.reset();
         scan.breaks[0].skippedBytes = scan.end - scan.breaks[0].offset;
         scan.breaks[0].recordsAfter = 0;
         scan.recoveredRecords = 0;
       },
       {"             no intact record after it: 71 bytes to the end of the file",
        "  recovered  no intact record after the damage"}},
      {"breaks beyond the detailed ones",
       damagedFile,
       [](FileReport* r) { r->check.scan->breakCount = 1002; },
       {"  more       1,000 breaks not kept in detail"}},
      {"header that fails validation, expired, name outside the grammar",
       damagedFile,
       [](FileReport* r) {
         // A header that fails validation has still been read, so its times and the scan are
         // reported as before, and the verdict joins both findings with a semicolon.
         r->nameOK = false;
         r->check.headerError = errInvalidTTL;
         r->check.expired = true;
       },
       {"  verdict    INVALID HEADER; DAMAGED (status 4)",
        "  note       name does not follow the queue file naming grammar",
        "             INVALID: invalid ttl (kvd-dump refuses the file)",
        "  outdates   2023-11-14T23:13:20Z (1700003600), expired"}},
      {"unreadable header",
       cleanFile,
       [](FileReport* r) {
         // Without a header there is no known start for the records, so the scan and the positions
         // are removed as well. Their lines must then be missing, not filled with zeros.
         r->check.headerRead = false;
         r->check.headerError = Error::Wrap("read header", errUnexpectedEOF);
         r->check.scan.reset();
         r->check.positions.clear();
         r->status = statusDamage;
       },
       {"  verdict    UNREADABLE HEADER (status 4)", "  header     UNREADABLE: read header: unexpected EOF"},
       {"  created", "  records", "  end"}},
      {"file that cannot be opened",
       cleanFile,
       [](FileReport* r) {
         // A fresh check drops the size, the header and the scan at once, leaving the error alone.
         // The 13 is the errno that reads "permission denied".
         r->check = QueueFileCheck();
         r->check.openError = Error::PathError("open", queuePath, 13);
         r->status = statusDamage;
       },
       {"  verdict    CANNOT OPEN (status 4)", "  error      open /q/orders.billing.push.1.log: permission denied"},
       {"  size", "  header"}},
      {"consumer up to date",
       cleanFile,
       [](FileReport* r) {
         PositionAudit& audit = r->check.positions[0];
         // The end of the last record is a valid place to stand: all six records lie before 94,
         // and the lag line ends in "up to date".
         audit.position->currentOffset = 94;
         audit.position->processedEvents = 6;
         audit.recordsBefore = 6;
         audit.lagRecords = 0;
         audit.lagBytes = 0;
       },
       {"             lag 0 records (0.0%), 0 bytes: up to date"}},
      {"position count mismatch",
       cleanFile,
       [](FileReport* r) {
         // The lag line is still expected here, since the offset itself can be measured from. In
         // the next case, where the offset lies past the end, it must be missing although
         // lagRecords still holds 2.
         r->check.positions[0].kind = PositionKind::CountMismatch;
         r->check.positions[0].error = "processed_events 4, but 3 records lie before offset 73";
         r->status = statusPosition;
       },
       {"  verdict    POSITION DISAGREES (status 3)", "  position   /q/orders.billing.push.1.pos: COUNT MISMATCH",
        "             processed_events 4, but 3 records lie before offset 73",
        "             lag 2 records (33.3%), 21 bytes"}},
      {"position past the end and unreadable",
       cleanFile,
       [](FileReport* r) {
         // The verdict names the unreadable position first even though it is second in the list.
         // The report groups the digits of its own figures, hence "5,000", but passes the error
         // text through as it was given, hence "5000".
         PositionAudit& audit = r->check.positions[0];
         audit.kind = PositionKind::PastEnd;
         audit.position->currentOffset = 5000;
         audit.error = "offset 5000 lies past the end of the records at 94";
         PositionAudit unreadable;
         unreadable.path = "/q/other.pos";
         unreadable.kind = PositionKind::Unreadable;
         unreadable.error = "read /q/other.pos: unexpected EOF";
         r->check.positions.push_back(unreadable);
         r->status = statusPosition;
       },
       {"  verdict    POSITION UNREADABLE; POSITION DISAGREES (status 3)",
        "  position   /q/orders.billing.push.1.pos: PAST END", "             offset 5,000, processed_events 4",
        "             offset 5000 lies past the end of the records at 94", "  position   /q/other.pos: UNREADABLE",
        "             read /q/other.pos: unexpected EOF"},
       {"             lag 2 records (33.3%), 21 bytes"}},
      {"salvage with a position file",
       damagedFile,
       [](FileReport* r) {
         // The five surviving records hold 11 + 4 + 4 + 11 + 11 = 41 payload bytes and 30 of
         // overhead, 71 in all. The 27 dropped bytes are the two gaps, 17 + 10. With the header of
         // 23 bytes this accounts for all 121.
         r->salvage = SalvageReport{.copyPath = "/out/orders.billing.push.1.log",
                                    .positionPath = "/out/orders.billing.push.1.pos",
                                    .copied = true,
                                    .keptRecords = 5,
                                    .keptBytes = 71,
                                    .droppedBytes = 27,
                                    .err = Error()};
       },
       {"  salvage    /out/orders.billing.push.1.log", "             kept 5 records in 71 bytes, dropped 27 bytes",
        "             position file /out/orders.billing.push.1.pos"}},
      {"salvage that failed",
       damagedFile,
       [](FileReport* r) {
         r->salvage = SalvageReport();
         // The errno 17 reads "file exists". An error in err replaces the whole salvage entry with
         // FAILED, so no kept or dropped figures are expected.
         r->salvage->err = Error::PathError("create", "/out/orders.billing.push.1.log", 17);
       },
       {"  salvage    FAILED: create /out/orders.billing.push.1.log: file exists"}},
      {"a whole copy without its position file",
       damagedFile,
       [](FileReport* r) {
         r->salvage = SalvageReport{
             .copyPath = "/out/orders.billing.push.1.log", .positionPath = "", .copied = true, .keptRecords = 5};
         // Unlike err, positionErr leaves the copy standing: its path is still reported, and only
         // the line for the position file says NOT WRITTEN. The errno 28 reads "no space left on
         // device".
         r->salvage->positionErr = Error::PathError("create", "/out/orders.billing.push.1.pos", 28);
       },
       {"  salvage    /out/orders.billing.push.1.log",
        "             position file NOT WRITTEN: create /out/orders.billing.push.1.pos: no space left on device"}},
  };
  for (const auto& c : cases) {
    FileReport report = c.base();
    c.change(&report);
    const std::string text = TextReport(report, TextReportOptions());
    const std::vector<std::string> got = lines(text);
    for (const std::string& line : c.want) {
      EXPECT_NE(std::find(got.begin(), got.end(), line), got.end()) << c.label << ": no line\n"
                                                                    << line << "\nin\n"
                                                                    << text;
    }
    for (const std::string& start : c.unwanted) {
      // The newline in front ties the search to the start of a line, so the same words further
      // along a line do not count. The report's first line, the path, has no newline before it and
      // is out of reach.
      EXPECT_EQ(text.find("\n" + start), std::string::npos) << c.label << ": unwanted " << start << " in\n" << text;
    }
  }
}

// A width of 0 turns the dump off entirely, carets included. With a width of 2, offset 50 shows
// bytes 48 to 52 in a single row, while offset 94 shows 92 to 96 and crosses into the row at 96.
// The carets go directly under the row with the broken byte, so there they fall between the two
// rows.
TEST(CheckReportTest, TextReportContextWidth) {
  const std::string narrow = "    00000030  6e 67 41 00 00 00 0b 7e  7b 22 6f 72 64 65 72 22  |ngA....~{\"order\"|";
  const struct {
    const char* label;
    int64_t contextBytes;
    std::vector<std::string> hexdump;
  } cases[] = {
      {"none", 0, {}},
      {"two bytes on either side",
       2,
       {"    00000030  6e 67 41 00 00                                    |ngA..           |",
        "                    ^^                                             ^",
        "    00000050                                       33 7d 7e ff  |            3}~.|",
        "                                                         ^^                    ^",
        "    00000060  ff                                                |.               |"}},
  };
  for (const auto& c : cases) {
    TextReportOptions options;
    options.contextBytes = c.contextBytes;
    std::vector<std::string> hexdump;
    for (const std::string& line : lines(TextReport(damagedFile(), options))) {
      // Rows of the hexdump and the carets under them; labelled lines and their
      // continuations start with a letter.
      const size_t first = line.find_first_not_of(' ');
      // Hexdump rows are indented by exactly four spaces, labelled lines by two and continuations
      // by thirteen. The indentation of a caret line depends on the offset of the break, so it is
      // known by its first character.
      if (first == 4 || line[first] == '^') hexdump.push_back(line);
    }
    EXPECT_EQ(hexdump, c.hexdump) << c.label;
  }
}

PayloadStats exampleStats() {
  PayloadStats stats;
  // The histogram counts and the kinds each add up to this total, and the five empty payloads are
  // the five in the bucket for size 0.
  stats.count = 1236567;
  stats.min = 0;
  stats.max = 10485760;
  stats.mean = 1536.4;
  stats.p50 = 16;
  stats.p99 = 1048576;
  // Each pair is an upper bound and a count, so the largest payload, 10485760, falls under
  // 16777216. The list holds empty buckets and jumps from 32 to 16777216, which shows whether the
  // report prints the buckets as given or drops and fills in some.
  stats.histogram = {{0, 5}, {1, 0}, {2, 1}, {4, 1000}, {8, 1000}, {16, 1234000}, {32, 0}, {16777216, 561}};
  stats.kinds = {.json = 1000000, .brokenJSON = 3, .text = 200000, .binary = 36559, .empty = 5};
  return stats;
}

TEST(CheckReportTest, TextReportStats) {
  FileReport report = cleanFile();
  report.stats = exampleStats();
  const std::string text = TextReport(report, TextReportOptions());
  // Bars are scaled to the fullest bucket, but a count above zero gets at least one mark: next to
  // 1,234,000 a bucket of 1 would otherwise look empty. Sizes are in units of 1024, so a mean of
  // 1536.4 is 1.5 KiB. A tilde marks the percentiles as approximate.
  EXPECT_TRUE(
      text.ends_with("  payloads   1,236,567: 1,000,000 JSON, 3 broken JSON, 200,000 text, 36,559 binary, 5 empty\n"
                     "  sizes      min 0 B, p50 ~16 B, p99 ~1.0 MiB, max 10.0 MiB, mean 1.5 KiB\n"
                     "  histogram        0 B          5  #\n"
                     "             <=    1 B          0\n"
                     "             <=    2 B          1  #\n"
                     "             <=    4 B      1,000  #\n"
                     "             <=    8 B      1,000  #\n"
                     "             <=   16 B  1,234,000  ########################################\n"
                     "             <=   32 B          0\n"
                     "             <= 16 MiB        561  #\n"))
      << text;

  // Without payloads there is no minimum or percentile to give. Because the report must end with
  // this line, the sizes and the histogram have to be left out, not printed as zeros.
  report.stats = PayloadStats();
  EXPECT_TRUE(TextReport(report, TextReportOptions())
                  .ends_with("  payloads   0: 0 JSON, 0 broken JSON, 0 text, 0 binary, 0 empty\n"));
}

// A JSON report read back, and a way to walk it.
class JSONValue {
 public:
  // Copies share the text and the document, so a step to a member is cheap and its result stays
  // usable after the value it came from is gone, as with JSONValue(...)["stats"]. Text that does
  // not parse raises no failure here; lookups then lead nowhere, which is why several tests assert
  // Parsed() first.
  explicit JSONValue(std::string text) : text_(std::make_shared<std::string>(std::move(text))) {
    doc_ = std::make_shared<json::Document>();
    json::Reader reader;
    parsed_ = reader.Read(*text_, 64, doc_.get());
  }

  bool Parsed() const { return parsed_; }
  // Records no failure, unlike operator[], and so suits a test that expects the member to be
  // absent.
  bool Has(std::string_view key) const { return find(key) != noNode; }

  // A missing member fails the test but does not stop it: the result refers to no node and reads
  // as null. Without the expectation here, IsNull() could not tell an absent member from one
  // written as null.
  JSONValue operator[](std::string_view key) const {
    JSONValue member = *this;
    member.index_ = find(key);
    EXPECT_NE(member.index_, noNode) << "no member " << key;
    return member;
  }
  // An index past the end, or a value that is no array, gives null without recording a failure.
  // The comparison that follows has to catch it.
  JSONValue operator[](size_t n) const {
    JSONValue element = *this;
    element.index_ = noNode;
    if (kind() != json::Kind::Array) return element;
    // The nodes lie in one flat list, an array's first element directly behind the array, and
    // Next() gives the index after a whole subtree. If [[0,5],[1,0]] starts at 0, the inner arrays
    // are at 1 and 4, and the walk ends at Next(0), which is 7.
    uint32_t at = index_ + 1;
    for (size_t i = 0; at < doc_->Next(index_); at = doc_->Next(at), ++i) {
      if (i == n) element.index_ = at;
    }
    return element;
  }
  size_t Size() const {
    size_t size = 0;
    if (kind() == json::Kind::Array) {
      for (uint32_t at = index_ + 1; at < doc_->Next(index_); at = doc_->Next(at)) ++size;
    }
    return size;
  }

  bool IsNull() const { return kind() == json::Kind::Null; }
  // The fallback matches no text the tests expect and shows up in the failure message. Bool() and
  // Number() return nullopt for the same reason: false or 0 could pass for a real answer.
  std::string String() const { return kind() == json::Kind::String ? doc_->Decoded(node()) : "<not a string>"; }
  std::optional<bool> Bool() const {
    if (kind() == json::Kind::True) return true;
    if (kind() == json::Kind::False) return false;
    return std::nullopt;
  }
  std::optional<double> Number() const {
    switch (kind()) {
      case json::Kind::Number:
        return doc_->Number(node());
      case json::Kind::NumberText:
        return std::stod(std::string(doc_->Text(node())));
      // Digits, power of ten and sign are held apart in this form: digits 15364 with power -1 make
      // 1536.4, and the sign is applied last.
      case json::Kind::Decimal: {
        const double value =
            static_cast<double>(doc_->DecimalDigits(node())) * std::pow(10.0, doc_->DecimalPower(node()));
        return doc_->DecimalNegative(node()) ? -value : value;
      }
      default:
        return std::nullopt;
    }
  }

 private:
  static constexpr uint32_t noNode = UINT32_MAX;

  // The index and the parse result are tested before node() is called, since node() indexes the
  // list unconditionally and noNode is far outside it. A value that leads nowhere therefore counts
  // as null.
  json::Kind kind() const { return index_ == noNode || !parsed_ ? json::Kind::Null : node().kind; }
  const json::Node& node() const { return doc_->nodes[index_]; }
  uint32_t find(std::string_view key) const {
    if (index_ == noNode || !parsed_ || node().kind != json::Kind::Object) return noNode;
    for (uint32_t i = 0; i < node().size; ++i) {
      const uint32_t keyNode = doc_->members[node().data + i];
      // The members list holds the indexes of the key nodes, and a value's node comes right after
      // its key, hence the + 1. If a key occurs twice, the first one is found.
      if (doc_->Text(doc_->nodes[keyNode]) == key) return keyNode + 1;
    }
    return noNode;
  }

  std::shared_ptr<std::string> text_;
  std::shared_ptr<json::Document> doc_;
  bool parsed_ = false;
  uint32_t index_ = 0;
};

// The clean example, whole, so that a reader sees the format and the order of the fields.
TEST(CheckReportTest, JSONReportOfCleanFile) {
  // Stats that were not asked for and a salvage that was not made leave no member at all, whereas
  // file_bytes and open_error are written as null.
  EXPECT_EQ(
      JSONReport(cleanFile(), false),
      R"({"file":"/q/orders.billing.push.1.log","file_bytes":null,"name_ok":true,"open_error":null,"size":94,)"
      R"("header":{"ok":true,"error":null,"version":1,"max_count":1000,"created_time":1700000000,)"
      R"("outdate_time":1700003600,"expired":false},"data_start":23,"records":6,"payload_bytes":35,)"
      R"("first_run_end":94,"end":"clean","breaks":[],"break_count":0,"recovered_records":0,)"
      R"("recovered_payload_bytes":0,"positions":[{"path":"/q/orders.billing.push.1.pos","path_bytes":null,"kind":"ok",)"
      R"("error":null,"offset":73,"processed_events":4,"records_before":4,"lag_records":2,"lag_bytes":21}],)"
      R"("status":0})"
      "\n");
}

TEST(CheckReportTest, JSONReportOfDamagedFile) {
  FileReport report = damagedFile();
  // The fixture's records and lag figures are left filled in, so the nulls expected for them
  // further down can only come from this change of kind.
  report.check.positions[0].kind = PositionKind::NotOnBoundary;
  report.check.positions[0].error = "offset 40 is not on a record boundary";
  report.salvage = SalvageReport{.copyPath = "/out/orders.billing.push.1.log",
                                 .positionPath = "",
                                 .copied = true,
                                 .keptRecords = 5,
                                 .keptBytes = 71,
                                 .droppedBytes = 27,
                                 .err = Error()};
  // Stats are asked for although the fixture has none; the member must then be present and null.
  const std::string text = JSONReport(report, true);
  ASSERT_TRUE(text.ends_with("}\n"));
  // The first newline is also the last character, so a report takes up exactly one line.
  ASSERT_EQ(text.find('\n'), text.size() - 1);
  const JSONValue r(text);
  ASSERT_TRUE(r.Parsed()) << text;
  EXPECT_EQ(r["file"].String(), "/q/orders.billing.push.1.log");
  EXPECT_EQ(r["name_ok"].Bool(), true);
  EXPECT_TRUE(r["open_error"].IsNull());
  EXPECT_EQ(r["size"].Number(), 121);
  EXPECT_EQ(r["header"]["ok"].Bool(), true);
  EXPECT_TRUE(r["header"]["error"].IsNull());
  EXPECT_EQ(r["header"]["version"].Number(), 1);
  EXPECT_EQ(r["header"]["max_count"].Number(), 1000);
  EXPECT_EQ(r["header"]["created_time"].Number(), 1700000000);
  EXPECT_EQ(r["header"]["outdate_time"].Number(), 1700003600);
  EXPECT_EQ(r["header"]["expired"].Bool(), false);
  EXPECT_EQ(r["data_start"].Number(), 23);
  EXPECT_EQ(r["records"].Number(), 2);
  EXPECT_EQ(r["payload_bytes"].Number(), 15);
  EXPECT_EQ(r["first_run_end"].Number(), 50);
  EXPECT_EQ(r["end"].String(), "damaged");
  ASSERT_EQ(r["breaks"].Size(), 2u);
  const JSONValue first = r["breaks"][0];
  EXPECT_EQ(first["offset"].Number(), 50);
  EXPECT_EQ(first["record"].Number(), 3);
  EXPECT_EQ(first["kind"].String(), "damaged");
  EXPECT_EQ(first["expected"].String(), "start marker 0x7e");
  EXPECT_EQ(first["found"].String(), "0x41");
  EXPECT_EQ(first["resync_offset"].Number(), 67);
  EXPECT_EQ(first["skipped_bytes"].Number(), 17);
  EXPECT_EQ(first["records_after"].Number(), 2);
  EXPECT_EQ(first["payload_bytes_after"].Number(), 15);
  EXPECT_EQ(r["breaks"][1]["offset"].Number(), 94);
  EXPECT_EQ(r["breaks"][1]["found"].String(), "payload size 4294967295");
  EXPECT_EQ(r["break_count"].Number(), 2);
  EXPECT_EQ(r["recovered_records"].Number(), 3);
  EXPECT_EQ(r["recovered_payload_bytes"].Number(), 26);
  ASSERT_EQ(r["positions"].Size(), 1u);
  const JSONValue position = r["positions"][0];
  EXPECT_EQ(position["path"].String(), "/q/orders.billing.push.1.pos");
  EXPECT_EQ(position["kind"].String(), "not_on_boundary");
  EXPECT_EQ(position["error"].String(), "offset 40 is not on a record boundary");
  EXPECT_EQ(position["offset"].Number(), 40);
  EXPECT_EQ(position["processed_events"].Number(), 1);
  // Measured only from a boundary of the first run.
  EXPECT_TRUE(position["records_before"].IsNull());
  EXPECT_TRUE(position["lag_records"].IsNull());
  EXPECT_TRUE(position["lag_bytes"].IsNull());
  EXPECT_TRUE(r["stats"].IsNull()) << "no stats were gathered";
  EXPECT_EQ(r["salvage"]["copy"].String(), "/out/orders.billing.push.1.log");
  // The empty positionPath is written as null, not as an empty string.
  EXPECT_TRUE(r["salvage"]["position_file"].IsNull());
  EXPECT_EQ(r["salvage"]["kept_records"].Number(), 5);
  EXPECT_EQ(r["salvage"]["kept_bytes"].Number(), 71);
  EXPECT_EQ(r["salvage"]["dropped_bytes"].Number(), 27);
  EXPECT_TRUE(r["salvage"]["error"].IsNull());
  EXPECT_EQ(r["status"].Number(), 4);
}

TEST(CheckReportTest, JSONReportWithoutHeaderOrFile) {
  const struct {
    const char* label;
    std::function<void(QueueFileCheck*)> change;
    // Says which of the two places holds the error: open_error when the file did not open,
    // header.error when it did but the header could not be read. The size follows the same split,
    // being known in the second case only.
    bool openError;
  } cases[] = {
      {"unreadable header",
       [](QueueFileCheck* c) {
         c->headerRead = false;
         c->headerError = Error::Wrap("read header", errUnexpectedEOF);
       },
       false},
      {"file that cannot be opened",
       [](QueueFileCheck* c) {
         *c = QueueFileCheck();
         c->openError = Error::PathError("open", queuePath, 2);
       },
       true},
  };
  for (const auto& c : cases) {
    FileReport report;
    report.path = queuePath;
    report.check = headerChecked(3);
    c.change(&report.check);
    report.status = statusDamage;
    const JSONValue r(JSONReport(report, true));
    ASSERT_TRUE(r.Parsed()) << c.label;
    EXPECT_EQ(r["header"]["ok"].Bool(), false) << c.label;
    // Null keeps these apart from a 0 that was really read from a file. When the file did not
    // open, header.ok is false as well, although header.error is null.
    for (const char* field : {"version", "max_count", "created_time", "outdate_time", "expired"}) {
      EXPECT_TRUE(r["header"][field].IsNull()) << c.label << ": " << field;
    }
    EXPECT_EQ(r["header"]["error"].IsNull(), c.openError) << c.label;
    EXPECT_EQ(r["open_error"].IsNull(), !c.openError) << c.label;
    EXPECT_EQ(r["size"].IsNull(), c.openError) << c.label;
    EXPECT_TRUE(r["data_start"].IsNull()) << c.label;
    // The count is a plain 0 without a scan, while data_start is null because no header says where
    // the records begin. The end has a word of its own for this, "unreadable".
    EXPECT_EQ(r["records"].Number(), 0) << c.label;
    EXPECT_EQ(r["end"].String(), "unreadable") << c.label;
    EXPECT_EQ(r["breaks"].Size(), 0u) << c.label;
    EXPECT_EQ(r["positions"].Size(), 0u) << c.label;
    EXPECT_TRUE(r["stats"].IsNull()) << c.label << ": asked for, and nothing to gather them from";
    EXPECT_EQ(r["status"].Number(), 4) << c.label;
  }
}

TEST(CheckReportTest, JSONReportStats) {
  FileReport report = cleanFile();
  report.stats = exampleStats();
  // Without the flag the member is left out even though the report holds stats.
  EXPECT_FALSE(JSONValue(JSONReport(report, false)).Has("stats")) << "not asked for";
  const JSONValue stats = JSONValue(JSONReport(report, true))["stats"];
  EXPECT_EQ(stats["count"].Number(), 1236567);
  EXPECT_EQ(stats["min"].Number(), 0);
  EXPECT_EQ(stats["max"].Number(), 10485760);
  EXPECT_EQ(stats["mean"].Number(), 1536.4);
  EXPECT_EQ(stats["p50"].Number(), 16);
  EXPECT_EQ(stats["p99"].Number(), 1048576);
  ASSERT_EQ(stats["histogram"].Size(), 8u);
  // A bucket is written as an array of two, the bound first and the count second. Index 5 is the
  // bucket for 16 bytes, the fullest one.
  EXPECT_EQ(stats["histogram"][5][0].Number(), 16);
  EXPECT_EQ(stats["histogram"][5][1].Number(), 1234000);
  EXPECT_EQ(stats["histogram"][7][0].Number(), 16777216);
  EXPECT_EQ(stats["kinds"]["json"].Number(), 1000000);
  EXPECT_EQ(stats["kinds"]["broken_json"].Number(), 3);
  EXPECT_EQ(stats["kinds"]["text"].Number(), 200000);
  EXPECT_EQ(stats["kinds"]["binary"].Number(), 36559);
  EXPECT_EQ(stats["kinds"]["empty"].Number(), 5);

  // JSON has no NaN: a mean that is not a number is written as 0 rather than breaking the line.
  report.stats->mean = std::nan("");
  EXPECT_EQ(JSONValue(JSONReport(report, true))["stats"]["mean"].Number(), 0);

  // Sizes of no payload at all do not apply: null, not 0.
  report.stats = PayloadStats();
  const JSONValue none = JSONValue(JSONReport(report, true))["stats"];
  EXPECT_EQ(none["count"].Number(), 0);
  for (const char* field : {"min", "max", "mean", "p50", "p99"}) EXPECT_TRUE(none[field].IsNull()) << field;
}

TEST(CheckReportTest, JSONReportOfASalvageNotMade) {
  FileReport report = damagedFile();
  report.salvage = SalvageReport();
  report.salvage->copyPath = "/out/orders.billing.push.1.log";
  // The path of the copy is set, so the nulls expected below cannot be put down to an empty one.
  // They keep a copy that failed apart from one that kept 0 records.
  report.salvage->err = Error::PathError("create", report.salvage->copyPath, 17);
  const JSONValue failed(JSONReport(report, false));
  EXPECT_EQ(failed["salvage"]["error"].String(), "create /out/orders.billing.push.1.log: file exists");
  for (const char* field : {"kept_records", "kept_bytes", "dropped_bytes", "position_error"}) {
    EXPECT_TRUE(failed["salvage"][field].IsNull()) << field;
  }

  report.salvage =
      SalvageReport{.copyPath = "/out/orders.billing.push.1.log", .positionPath = "", .copied = true, .keptRecords = 5};
  // Now the copy exists and only its position file is missing: error is null, the kept records are
  // a number, and the failure stands in position_error.
  report.salvage->positionErr = Error::PathError("create", "/out/orders.billing.push.1.pos", 28);
  const JSONValue partial(JSONReport(report, false));
  EXPECT_TRUE(partial["salvage"]["error"].IsNull());
  EXPECT_EQ(partial["salvage"]["kept_records"].Number(), 5);
  EXPECT_EQ(partial["salvage"]["position_error"].String(),
            "create /out/orders.billing.push.1.pos: no space left on device");
}

// UTF8Length returns 0 where no valid sequence starts, which ends the walk with false. Otherwise p
// moves on by a whole character and has to land exactly on the end, the only place where the loop
// stops. Empty text counts as valid.
bool validUTF8(std::string_view text) {
  for (const char* p = text.data(); p != text.data() + text.size();) {
    const size_t length = coding::UTF8Length(p, text.data() + text.size());
    if (length == 0) return false;
    p += length;
  }
  return true;
}

TEST(CheckReportTest, JSONReportEscapesEveryString) {
  const std::string replacement(coding::replacementCharacter);
  const struct {
    const char* label;
    // What goes into the report, and below it what must come back after parsing. A byte that
    // belongs to no valid sequence turns into one replacement character of its own, so the two
    // bytes E2 82 give two and the surrogate's ED A0 80 give three. The text with a NUL is built
    // with an explicit length, since a plain literal would end at the NUL.
    std::string raw;
    std::string read;
  } cases[] = {
      {"quotes and backslashes", R"(/q/"a"\b.log)", R"(/q/"a"\b.log)"},
      {"control characters", std::string("/q/\x01\b\f\n\r\t\x1f\x7f", 11),
       std::string("/q/\x01\b\f\n\r\t\x1f\x7f", 11)},
      {"a NUL byte", std::string("/q/\0x", 5), std::string("/q/\0x", 5)},
      {"valid UTF-8", "/q/caf\xC3\xA9 \xF0\x9F\x93\xA6", "/q/caf\xC3\xA9 \xF0\x9F\x93\xA6"},
      {"a stray byte", "/q/\xFF.log", "/q/" + replacement + ".log"},
      {"a sequence cut short", "/q/\xE2\x82", "/q/" + replacement + replacement},
      {"an overlong form", "/q/\xC0\xAF", "/q/" + replacement + replacement},
      {"an encoded surrogate", "/q/\xED\xA0\x80", "/q/" + replacement + replacement + replacement},
  };
  for (const auto& c : cases) {
    FileReport report = cleanFile();
    // The same text goes into four strings from different parts of the report, so that none of
    // them can miss the escaping unnoticed.
    report.path = c.raw;
    report.check.positions[0].path = c.raw;
    report.check.positions[0].error = c.raw;
    report.check.headerError = Error::New(ErrorCategory::Data, c.raw);
    const std::string text = JSONReport(report, false);
    EXPECT_TRUE(validUTF8(text)) << c.label;
    // The cast matters where char is signed: bytes from 0x80 up, such as C3, would be negative
    // there and count as control characters. 0x7f lies above the bound and may appear as it is.
    EXPECT_EQ(std::count_if(text.begin(), text.end(), [](char b) { return static_cast<unsigned char>(b) < 0x20; }), 1)
        << c.label << ": only the final newline may be a control character";
    const JSONValue r(text);
    ASSERT_TRUE(r.Parsed()) << c.label << ": " << text;
    EXPECT_EQ(r["file"].String(), c.read) << c.label;
    EXPECT_EQ(r["header"]["error"].String(), c.read) << c.label;
    EXPECT_EQ(r["positions"][0]["path"].String(), c.read) << c.label;
    EXPECT_EQ(r["positions"][0]["error"].String(), c.read) << c.label;
    // Where the text cannot be the name, the exact bytes stand beside it.
    for (const auto& [holder, field] : {std::pair{r, "file_bytes"}, std::pair{r["positions"][0], "path_bytes"}}) {
      // The member has to exist either way, because operator[] fails the test on an absent one. It
      // is null when the text came back unchanged, and Base64 of the original bytes when a
      // replacement has lost some of them.
      if (c.read == c.raw) {
        EXPECT_TRUE(holder[field].IsNull()) << c.label << ": " << field;
      } else {
        EXPECT_EQ(holder[field].String(), absl::Base64Escape(c.raw)) << c.label << ": " << field;
      }
    }
  }
}

}  // namespace
}  // namespace kvd::check
