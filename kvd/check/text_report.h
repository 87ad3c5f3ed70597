// kvd-check's report for people: one block of aligned lines per queue file.
#pragma once

#include <cstdint>
#include <string>

#include "absl/time/time.h"
#include "kvd/check/queue_summary.h"
#include "kvd/check/report.h"
#include "kvd/cli/printer.h"

namespace kvd::check {

struct TextReportOptions {
  // Bytes shown on either side of each break, at most maxContextBytes; 0 shows no bytes.
  int64_t contextBytes = 32;
  // The zone of the header's times.
  absl::TimeZone zone;
};

// Writes the block for one file to `out` as it goes: its path on the first line, then one
// labelled line per finding, each ending in "\n". Separating blocks is the caller's
// business. The bytes around each break are read again from the checked file, one break
// at a time, so that the report of a file with any number of breaks takes no more memory
// than one break's. Names and messages from outside are quoted where they need it.
void WriteTextReport(const FileReport& report, const TextReportOptions& options, cli::Printer& out);

// The same block as text.
std::string TextReport(const FileReport& report, const TextReportOptions& options);

// The one line that sums up a queue, without its newline: "queue DIR/source.dest.method:",
// its files, records and bytes; where its consumer stands and how long ago its position
// last changed, by the clock's `nowSeconds`; its backlog; its damaged files.
std::string QueueSummaryLine(const QueueSummary& queue, int64_t nowSeconds);

}  // namespace kvd::check
