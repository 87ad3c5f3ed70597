// kvd-dump's listing, line by line, for every command that shows a queue file's header or
// its records as kvd-dump does.
#pragma once

#include <cstdint>
#include <string_view>

#include "absl/time/time.h"
#include "kvd/cli/printer.h"
#include "kvd/format/queue_file.h"
#include "kvd/json/pretty.h"

namespace kvd::cli {

// The six lines on the queue and its header: "File: ", "Dest: ", "Method: " and
// "Header.MaxCount: " with their values, then "Header.CreatedTime: " and
// "Header.OutdateTime: " with the time in `zone` as RFC 3339 text and the stored seconds in
// parentheses. False once the listing can no longer be written.
bool PrintHeaderLines(Printer& p, const FQueue& queue, const FQueueHeader& header, const absl::TimeZone& zone);

// A record's line: "#<number> offset=<offset> length=<length>", where `length` counts the
// record's prefix too.
bool PrintRecordLine(Printer& p, int64_t number, int64_t offset, int64_t length);

// A record's line, then its payload on lines of its own: re-indented when `pretty` is
// given and the payload is a JSON object or array, otherwise its bytes as stored, line
// feeds and all, then a line feed. `pretty` is where the indented text goes, piece by
// piece, normally appended to the same printer:
//   const json::TextOut pretty = [&p](std::string_view text) { return p.Append(text); };
// False once the listing can no longer be written. Inline: a listing of a million small
// records is mostly these calls.
inline bool PrintRecord(Printer& p, const json::TextOut* pretty, int64_t number, int64_t offset, int64_t length,
                        std::string_view payload) {
  if (!PrintRecordLine(p, number, offset, length)) return false;
  const bool reindented = pretty != nullptr && json::PrintPrettyJSON(payload, *pretty);
  return reindented ? p.EndLine() : p.Line(payload);
}

}  // namespace kvd::cli
