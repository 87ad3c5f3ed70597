// kvd-check's report for people: one block of aligned lines per queue file.
#pragma once

#include <cstdint>
#include <string>

#include "absl/time/time.h"
#include "kvd/check/report.h"

namespace kvd::check {

struct TextReportOptions {
  // Bytes shown on either side of each break; 0 shows no bytes.
  int64_t contextBytes = 32;
  // The zone of the header's times.
  absl::TimeZone zone;
};

// The block for one file: its path on the first line, then one labelled line per finding,
// each ending in "\n". Separating blocks is the caller's business.
std::string TextReport(const FileReport& report, const TextReportOptions& options);

}  // namespace kvd::check
