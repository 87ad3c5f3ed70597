// A consumer's position as the commands report it, in words and in JSON, so that kvd-check
// and kvd-pos say the same of the same file.
#pragma once

#include <string_view>

#include "kvd/analysis/queue_check.h"
#include "kvd/cli/printer.h"
#include "kvd/json/stream_writer.h"

namespace kvd::cli {

// The audit's verdict for the human reports: "ok", or a disagreement in capitals, like
// every problem that earns a status above 1 ("PAST END").
std::string_view PositionVerdictWords(PositionKind kind);

// The findings that open a position in the human reports: "position  PATH: verdict", then,
// when the file held a position, its offset and count, and the records before it where the
// offset was measured against them. `path` is quoted where it needs to be.
void AddPositionFindings(Printer& out, std::string_view path, const PositionAudit& audit);

// The audit's members, after the position file's path: kind, error, offset,
// processed_events, and records_before, lag_records and lag_bytes, which are null unless
// the offset was measured against the records.
void WritePositionAuditMembers(json::StreamWriter& w, const PositionAudit& audit);

}  // namespace kvd::cli
