// kvd-check's findings as metrics in the text exposition format that monitoring systems
// scrape: per queue (its files summed and its consumer placed by the backlog rule, so that
// the series stay the same as files rotate), per file, per position file, and about the run
// itself.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvd/base/error.h"
#include "kvd/check/report.h"

namespace kvd::check {

// What a run adds about itself.
struct RunMetrics {
  // When the run began, whole seconds since the Unix epoch.
  int64_t startedAt = 0;
  int64_t durationNanos = 0;
};

// Gathers what the metrics need of each file's report as the files are checked, a hundred
// bytes or so a file rather than the report, and writes every family whole once all are in:
// a family's samples must stand together, so nothing can be written before the last file.
class PromReport {
 public:
  // `expectedFiles` reserves room for that many, so that a directory of many files costs
  // no more than it must.
  explicit PromReport(size_t expectedFiles);

  // Keeps the findings of `report`. `path` is the file's absolute path and must outlive this
  // object; `positionModified` gives, for each position file of the report, when its
  // content last changed in nanoseconds since the Unix epoch, if known.
  void Add(const FileReport& report, std::string_view path,
           const std::vector<std::optional<int64_t>>& positionModified);
  // A path given that could not be examined: counted with the files of status 4.
  void AddUnexamined() { ++unexamined_; }

  // Writes the metrics in pieces to `write`, ending with a newline, and stops at the first
  // error it returns. A file given twice is reported once.
  Error Write(const RunMetrics& run, const std::function<Error(std::string_view)>& write) const;

  // The kinds of end a file's first run can have, "abandoned_tail" for a tail its queue's
  // writer moved on from, and "unreadable" for a file without a scan: the values of the end
  // state set.
  static constexpr int endKinds = 7;

  struct PositionSample {
    std::string path;
    // The path needs no quoting or escapes, known once rather than at every sample.
    bool plainPath = false;
    PositionKind kind = PositionKind::Ok;
    std::optional<int64_t> offset;
    std::optional<int64_t> processedEvents;
    // Where the offset is a boundary of the first run.
    bool measured = false;
    int64_t lagRecords = 0;
    int64_t lagBytes = 0;
    std::optional<int64_t> modifiedTime;
  };

  struct FileSample {
    std::string_view path;
    bool nameOK = false;
    bool opened = false;
    bool headerRead = false;
    bool headerOK = false;
    bool expired = false;
    bool scanned = false;
    // The path and `seq` need no quoting or escapes.
    bool plainLabels = false;
    uint8_t status = 0;
    // A RunEnd, endKinds - 2 for an abandoned tail, or endKinds - 1 for a file without a
    // scan.
    uint8_t end = 0;
    // Where field 3 of the name lies in the path; empty when the name follows no grammar.
    uint32_t seqAt = 0;
    uint32_t seqSize = 0;
    int64_t size = 0;
    int64_t records = 0;
    // From the end of the header block to the end of the first run.
    int64_t runBytes = 0;
    int64_t payloadBytes = 0;
    int64_t recoveredRecords = 0;
    int64_t createdTime = 0;
    int64_t outdateTime = 0;
    // By kind: damaged, torn_tail, zero_tail, read_error.
    std::array<int64_t, 4> breaks{};
    std::vector<PositionSample> positions;
  };

 private:
  std::vector<FileSample> files_;
  int64_t unexamined_ = 0;
};

// A label value for a path or a field of a file name that keeps every one apart: the text
// itself when it is valid UTF-8, else its %q quoted form, and that too when it starts with
// a double quote, so that a quoted form can only come from quoting. Not yet escaped for the
// exposition format.
std::string LabelText(std::string_view text);

}  // namespace kvd::check
