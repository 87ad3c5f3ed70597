// The scan's table of record ends and breaks: files whose records end or break in every
// way, each with what a scan reports of it, for the scan's tests and the record reader's.
#pragma once

#include <cerrno>
#include <string>
#include <vector>

#include "kvd/analysis/scan.h"
#include "kvd/base/str_cat.h"
#include "kvd/testing/mem_file_system.h"
#include "kvd/testing/queue_file.h"

namespace kvd::testing {

// The whole result in a few lines, so that a table row states all of it and a failure
// shows all of it.
inline std::string DescribeScan(const ScanResult& r) {
  // The first line sums up the unbroken run from the first record: how many records, their payload
  // bytes without the framing, the offset where the run stops and the kind of end. Records found
  // past a break are left out of these figures, so a file damaged at its first record reads
  // "records 0, 0 bytes, to 23".
  std::string out =
      StrCat("records ", r.records, ", ", r.payloadBytes, " bytes, to ", r.firstRunEnd, ", ", RunEndName(r.endKind));
  // Left out when nothing was recovered, so a row without this part also states that no record was
  // found past a break.
  if (r.recoveredRecords != 0) StrAppend(&out, ", recovered ", r.recoveredRecords, " (", r.recoveredPayloadBytes, ")");
  // The count and the list are separate fields of the result. They are compared here so that a row
  // which says nothing of it requires one listed break for each one counted. The cast keeps the
  // comparison between signed values.
  if (r.breakCount != static_cast<int64_t>(r.breaks.size())) StrAppend(&out, ", ", r.breakCount, " breaks");
  // Breaks come out in the order the result holds them, so a row checks their order as well as
  // their contents.
  for (const Break& b : r.breaks) {
    // The number after # is the one the next record would have had, counting the first run and the
    // records recovered so far. Records lost in a break are not counted: with one record before a
    // break and two after it, the next break is at #4.
    StrAppend(&out, "\n", b.offset, " #", b.record, " ", RunEndName(b.kind), ": ", b.expected, " / ", b.found);
    // A break without this part found no intact record to go on from: what it skips reaches the
    // end of the file or the offset of the next break.
    if (b.resyncOffset) StrAppend(&out, " -> ", *b.resyncOffset);
    // Skipped bytes are counted from the break's own offset, which is the start of the bad record
    // and not the byte that was found wrong. A break at 30 that resumes at 33 skips 3.
    StrAppend(&out, " skipping ", b.skippedBytes);
    // What was read between this resync and the next break or the end. Over the breaks of a row
    // these add up to the recovered totals of the first line: two breaks with "then 2 (2)" each
    // give "recovered 4 (4)".
    if (b.resyncOffset) StrAppend(&out, ", then ", b.recordsAfter, " (", b.payloadBytesAfter, ")");
  }
  // There is no newline after the last break, so the expected texts have none either.
  return out;
}

// One row: a file's contents, how its reads behave, and the text DescribeScan must give for it.
// The members are filled in by position, so their order is part of how the tables are written.
struct ScanCase {
  const char* what;
  // A std::string rather than a C string, because the contents hold zero bytes in size fields and
  // zero tails, where a C string would end.
  std::string bytes;
  // Compared as a whole, so a new part in DescribeScan's output has to be added to each row it
  // shows up in.
  const char* want;
  // Has a default so that rows whose reads all succeed can leave it out. It stays last for the
  // same reason.
  MemFileOptions fileOptions = {};
};

// Files read from /q/s.d.m.1.log, their records starting at 23, after the example header.
inline std::vector<ScanCase> EndsAndBreaksCases() {
  using namespace std::string_literals;
  // The header takes 23 bytes and a record takes 6 bytes of prefix plus its payload, with nothing
  // after the payload. Offsets in the rows can be added up from that: "clean" ends at 23 + 7 + 6 +
  // 11 = 47.
  const std::string& header = ExampleHeaderBlock();
  // The 14 bytes hold what looks like a prefix for a 2-byte payload, "ab". The byte after that
  // would-be record is "c" and not a start marker, so a search for intact records must pass it by.
  // The s suffix keeps the zero bytes, at which a plain literal would be cut off.
  const std::string payload = "k~\0\0\0\x02~abcdefg"s;  // holds a prefix whose record is followed by text
  // A break is torn when the size field, as far as it is there, still allows a valid record, and
  // damaged when it cannot: "~\0" is torn, but "~\x01" already means a size of at least 0x01000000
  // = 16777216, above the limit of 10485760. Zeros up to the end are a kind of their own, and any
  // other byte after them makes them damage. A resync needs a record followed by the end or by
  // another valid prefix: in the lone record row the one at 31 ends at 38 before "YY", so the
  // search goes on to 40.
  return {
      {"no records", header, "records 0, 0 bytes, to 23, clean"},
      {"clean", header + Record("a") + Record("") + Record("hello"), "records 3, 6 bytes, to 47, clean"},
      {"a first record longer than small windows", header + Record(std::string(300, 'q')) + Record("b"),
       "records 2, 301 bytes, to 336, clean"},

      {"torn in the prefix", header + Record("ab") + "~\0"s,
       "records 1, 2 bytes, to 31, torn_tail\n"
       "31 #2 torn_tail: record prefix of 6 bytes / 2 bytes before the end skipping 2"},
      {"torn in the payload", header + Record("ab") + Record("hello").substr(0, 8),
       "records 1, 2 bytes, to 31, torn_tail\n"
       "31 #2 torn_tail: payload of 5 bytes / 2 bytes before the end skipping 8"},
      {"torn after the whole prefix", header + Record("x") + Record("hello").substr(0, 6),
       "records 1, 1 bytes, to 30, torn_tail\n"
       "30 #2 torn_tail: payload of 5 bytes / 0 bytes before the end skipping 6"},
      {"torn first record, a start marker only", header + "~",
       "records 0, 0 bytes, to 23, torn_tail\n"
       "23 #1 torn_tail: record prefix of 6 bytes / 1 byte before the end skipping 1"},
      {"torn record of the largest size", header + "~\0\xa0\0\0~abc"s,
       "records 0, 0 bytes, to 23, torn_tail\n"
       "23 #1 torn_tail: payload of 10485760 bytes / 3 bytes before the end skipping 9"},

      // A size field damaged in the middle of a file looks like a record cut short by the
      // end, and so does a payload that holds records; the records its would-be payload
      // frames up to the end are told, never counted.
      {"a size that runs past the end over intact records",
       header + Record("a") + "~\0\0\x01\0~"s + Record("b") + Record("c"),
       "records 1, 1 bytes, to 30, torn_tail\n"
       "30 #2 torn_tail: payload of 256 bytes / 14 bytes before the end, framing 2 records from offset 36 to the end "
       "skipping 20"},
      {"records framed from the first offset whose chain ends at the end",
       header + Record("a") + "~\0\0\x01\0~"s + Record("q") + "ZZ" + Record("b") + Record("c"),
       "records 1, 1 bytes, to 30, torn_tail\n"
       "30 #2 torn_tail: payload of 256 bytes / 23 bytes before the end, framing 2 records from offset 45 to the end "
       "skipping 29"},
      {"a torn batch cut inside its last record frames nothing",
       header + Record("a") + "~\0\0\x01\0~"s + Record("b") + Record("c").substr(0, 5),
       "records 1, 1 bytes, to 30, torn_tail\n"
       "30 #2 torn_tail: payload of 256 bytes / 12 bytes before the end skipping 18"},
      {"torn over a payload with a false prefix in it",
       header + Record("a") + Record("k~\0\0\0\x02~abcdefg"s).substr(0, 14),
       "records 1, 1 bytes, to 30, torn_tail\n"
       "30 #2 torn_tail: payload of 14 bytes / 8 bytes before the end skipping 14"},

      {"zero tail", header + Record("a") + std::string(100, '\0'),
       "records 1, 1 bytes, to 30, zero_tail\n"
       "30 #2 zero_tail: start marker 0x7e / 100 zero bytes to the end skipping 100"},
      {"zero tail of one byte", header + "\0"s,
       "records 0, 0 bytes, to 23, zero_tail\n"
       "23 #1 zero_tail: start marker 0x7e / 1 zero byte to the end skipping 1"},

      {"damaged first record", header + "X" + Record("a") + Record("b"),
       "records 0, 0 bytes, to 23, damaged, recovered 2 (2)\n"
       "23 #1 damaged: start marker 0x7e / 0x58 -> 24 skipping 1, then 2 (2)"},
      {"damaged in the middle", header + Record("a") + "XY" + Record("b") + Record("c"),
       "records 1, 1 bytes, to 30, damaged, recovered 2 (2)\n"
       "30 #2 damaged: start marker 0x7e / 0x58 -> 32 skipping 2, then 2 (2)"},
      {"damaged last record", header + Record("a") + Record("b") + "~\0\0\0\x01Xz"s,
       "records 2, 2 bytes, to 37, damaged\n"
       "37 #3 damaged: end marker 0x7e / 0x58 skipping 7"},
      {"size above the limit", header + Record("a") + "~\xff\xff\xff\xff~abc",
       "records 1, 1 bytes, to 30, damaged\n"
       "30 #2 damaged: payload size at most 10485760 / payload size 4294967295 skipping 9"},
      {"size one above the limit", header + "~\0\xa0\0\x01~abc"s,
       "records 0, 0 bytes, to 23, damaged\n"
       "23 #1 damaged: payload size at most 10485760 / payload size 10485761 skipping 9"},
      {"size bytes cut off that cannot make a valid size", header + Record("a") + "~\x01",
       "records 1, 1 bytes, to 30, damaged\n"
       "30 #2 damaged: payload size at most 10485760 / payload size 16777216 or more skipping 2"},
      {"a short remainder that is no record", header + Record("a") + "abc",
       "records 1, 1 bytes, to 30, damaged\n"
       "30 #2 damaged: start marker 0x7e / 0x61 skipping 3"},
      {"zeros then records", header + Record("a") + "\0\0\0"s + Record("b"),
       "records 1, 1 bytes, to 30, damaged, recovered 1 (1)\n"
       "30 #2 damaged: start marker 0x7e / 0x00 -> 33 skipping 3, then 1 (1)"},

      {"several damaged breaks",
       header + Record("a") + "X" + Record("b") + Record("c") + "YY" + Record("d") + Record("e"),
       "records 1, 1 bytes, to 30, damaged, recovered 4 (4)\n"
       "30 #2 damaged: start marker 0x7e / 0x58 -> 31 skipping 1, then 2 (2)\n"
       "45 #4 damaged: start marker 0x7e / 0x59 -> 47 skipping 2, then 2 (2)"},
      // A record with damage right after it has no valid prefix to vouch for it.
      {"a lone record between damage is passed over, then a torn tail",
       header + Record("a") + "X" + Record("b") + "YY" + Record("c") + Record("d") + "~\0"s,
       "records 1, 1 bytes, to 30, damaged, recovered 2 (2)\n"
       "30 #2 damaged: start marker 0x7e / 0x58 -> 40 skipping 10, then 2 (2)\n"
       "54 #4 torn_tail: record prefix of 6 bytes / 2 bytes before the end skipping 2"},
      {"resync passes a prefix inside a payload", header + "XXXXXX" + payload + Record("next") + Record("last"),
       "records 0, 0 bytes, to 23, damaged, recovered 2 (8)\n"
       "23 #1 damaged: start marker 0x7e / 0x58 -> 43 skipping 20, then 2 (8)"},
      {"resync onto a record whose follower is torn", header + "X" + Record("a") + "~\0\0\0\x09~ab"s,
       "records 0, 0 bytes, to 23, damaged, recovered 1 (1)\n"
       "23 #1 damaged: start marker 0x7e / 0x58 -> 24 skipping 1, then 1 (1)\n"
       "31 #2 torn_tail: payload of 9 bytes / 2 bytes before the end skipping 8"},
      {"resync onto the last record", header + "ZZ" + Record("end"),
       "records 0, 0 bytes, to 23, damaged, recovered 1 (3)\n"
       "23 #1 damaged: start marker 0x7e / 0x5a -> 25 skipping 2, then 1 (3)"},
      {"resync onto a record longer than small windows", header + "X" + Record(std::string(300, 'p')) + Record("b"),
       "records 0, 0 bytes, to 23, damaged, recovered 2 (301)\n"
       "23 #1 damaged: start marker 0x7e / 0x58 -> 24 skipping 1, then 2 (301)"},
      {"no resync: the only candidate is followed by a stray byte", header + "X" + Record("a") + "Q",
       "records 0, 0 bytes, to 23, damaged\n"
       "23 #1 damaged: start marker 0x7e / 0x58 skipping 9"},
  };
}

// The same, with reads that fail: at an offset, or over unreadable blocks (of 4096 bytes
// unless told, so that they run to the end of these small files).
inline std::vector<ScanCase> ReadErrorCases() {
  using namespace std::string_literals;
  // In the three-record file "second" has its prefix at 34 to 39 and its payload at 40 to 45. The
  // failing offsets 23, 36, 40 and 46 thus fall on the first record, inside a prefix, at the start
  // of a payload and on a record boundary.
  const std::string& header = ExampleHeaderBlock();
  // Records at 23 ("first"), 34 ("second") and 46 ("third"); the end is 57.
  const std::string three = header + Record("first") + Record("second") + Record("third");
  // The same, then 57 ("fourth") and 69 ("fifth"); the end is 80.
  const std::string five = three + Record("fourth") + Record("fifth");
  // With no block size given, the unreadable stretch runs from the failing offset to the end of
  // the file: failing at 40 in a file of 57 bytes gives 17 unreadable bytes. The break still
  // starts at the record being read, at 34, and so skips 23. EIO is what the "input/output error"
  // in the rows stands for.
  const auto failAt = [](int64_t offset) { return MemFileOptions{.failReadAt = offset, .readErrno = EIO}; };
  // Blocks of 8 bytes leave readable bytes after the bad ones. The unreadable count runs from the
  // first byte that failed to the end of its last bad block, whatever length is given: 4 bytes at
  // 40 spoil the block 40 to 47 and count as 8, while 11 bytes at 41 reach into the block ending
  // at 56 and count as 15.
  const auto unreadable = [](int64_t offset, int64_t length) {
    return MemFileOptions{.unreadable = {{offset, length}}, .blockSize = 8};
  };
  // A failed read outranks what the bytes before it suggested: zeros or a torn record with an
  // unreadable byte further on are a read_error, since what follows them is not known. A search
  // for intact records that hits one closes the damaged break there and opens a second at the same
  // record number. Past a bad block the search starts at the block's end, so a record that began
  // inside the block is lost: with 40 to 47 unreadable, "third" at 46 cannot be read whole and
  // reading resumes at 57, which skips 57 - 34 = 23 bytes.
  return {
      {"in a payload", three,
       "records 1, 5 bytes, to 34, read_error\n"
       "34 #2 read_error: readable bytes / read /q/s.d.m.1.log: input/output error, 17 unreadable bytes from offset 40 "
       "skipping 23",
       failAt(40)},
      {"in a prefix", three,
       "records 1, 5 bytes, to 34, read_error\n"
       "34 #2 read_error: readable bytes / read /q/s.d.m.1.log: input/output error, 21 unreadable bytes from offset 36 "
       "skipping 23",
       failAt(36)},
      {"at the first record", three,
       "records 0, 0 bytes, to 23, read_error\n"
       "23 #1 read_error: readable bytes / read /q/s.d.m.1.log: input/output error, 34 unreadable bytes from offset 23 "
       "skipping 34",
       failAt(23)},
      {"on a record boundary", three,
       "records 2, 11 bytes, to 46, read_error\n"
       "46 #3 read_error: readable bytes / read /q/s.d.m.1.log: input/output error, 11 unreadable bytes from offset 46 "
       "skipping 11",
       failAt(46)},
      {"while looking for intact records", header + std::string(10, 'X') + Record("a") + Record("b"),
       "records 0, 0 bytes, to 23, damaged\n"
       "23 #1 damaged: start marker 0x7e / 0x58 skipping 8\n"
       "31 #1 read_error: readable bytes / read /q/s.d.m.1.log: input/output error, 16 unreadable bytes from offset 31 "
       "skipping 16",
       failAt(31)},
      {"while reading zeros", header + Record("a") + std::string(20, '\0') + "X",
       "records 1, 1 bytes, to 30, read_error\n"
       "30 #2 read_error: readable bytes / read /q/s.d.m.1.log: input/output error, 11 unreadable bytes from offset 40 "
       "skipping 21",
       failAt(40)},
      {"in a torn record", header + Record("a") + "~\0\0\0\x10~"s + std::string(8, 'p'),
       "records 1, 1 bytes, to 30, read_error\n"
       "30 #2 read_error: readable bytes / read /q/s.d.m.1.log: input/output error, 4 unreadable bytes from offset 40 "
       "skipping 14",
       failAt(40)},

      // Past the block that cannot be read, intact records are looked for as after damage.
      {"an unreadable block in a payload", five,
       "records 1, 5 bytes, to 34, read_error, recovered 2 (11)\n"
       "34 #2 read_error: readable bytes / read /q/s.d.m.1.log: input/output error, 8 unreadable bytes from offset 40 "
       "-> 57 skipping 23, then 2 (11)",
       unreadable(40, 4)},
      {"unreadable blocks in a row are one break", five,
       "records 1, 5 bytes, to 34, read_error, recovered 2 (11)\n"
       "34 #2 read_error: readable bytes / read /q/s.d.m.1.log: input/output error, 15 unreadable bytes from offset 41 "
       "-> 57 skipping 23, then 2 (11)",
       unreadable(41, 11)},
      {"an unreadable block at a record boundary", five,
       "records 2, 11 bytes, to 46, read_error, recovered 2 (11)\n"
       "46 #3 read_error: readable bytes / read /q/s.d.m.1.log: input/output error, 2 unreadable bytes from offset 46 "
       "-> 57 skipping 11, then 2 (11)",
       unreadable(46, 1)},
      {"an unreadable block while looking for intact records",
       header + std::string(10, 'X') + Record("a") + Record("b") + Record("c"),
       "records 0, 0 bytes, to 23, damaged, recovered 3 (3)\n"
       "23 #1 damaged: start marker 0x7e / 0x58 skipping 8\n"
       "31 #1 read_error: readable bytes / read /q/s.d.m.1.log: input/output error, 1 unreadable byte from offset 31 "
       "-> 33 skipping 2, then 3 (3)",
       unreadable(31, 1)},
      {"an unreadable block in a torn record", header + Record("a") + "~\0\0\x01\0~"s + Record("b") + Record("c"),
       "records 1, 1 bytes, to 30, read_error, recovered 1 (1)\n"
       "30 #2 read_error: readable bytes / read /q/s.d.m.1.log: input/output error, 3 unreadable bytes from offset 37 "
       "-> 43 skipping 13, then 1 (1)",
       unreadable(37, 1)},
  };
}

}  // namespace kvd::testing
