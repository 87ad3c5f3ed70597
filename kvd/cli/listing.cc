/*
 * Builds the text of a queue's header lines and of a record's line and passes it to the Printer,
 * whose false result goes back to the caller as the signal to stop.
 */
#include "kvd/cli/listing.h"

#include "kvd/base/str_cat.h"
#include "kvd/coding/coding.h"
#include "kvd/timefmt/rfc3339.h"

namespace kvd::cli {
namespace {

std::string timeText(int64_t seconds, const absl::TimeZone& zone) {
  return StrCat(timefmt::FormatRFC3339(seconds, zone), " (", seconds, ")");
}

}  // namespace

// The && chain stops at the first line the printer refuses, so the later ones are not even
// formatted.
bool PrintHeaderLines(Printer& p, const FQueue& queue, const FQueueHeader& header, const absl::TimeZone& zone) {
  return p.Line(StrCat("File: ", queue.String())) && p.Line(StrCat("Dest: ", queue.Dest())) &&
         p.Line(StrCat("Method: ", queue.Method())) && p.Line(StrCat("Header.MaxCount: ", header.MaxCount)) &&
         p.Line(StrCat("Header.CreatedTime: ", timeText(header.CreatedTime, zone))) &&
         p.Line(StrCat("Header.OutdateTime: ", timeText(header.OutdateTime, zone)));
}

bool PrintRecordLine(Printer& p, int64_t number, int64_t offset, int64_t length) {
  // One line per record, so it is put together in place rather than piece by piece.
  char line[80];
  // Three int64 values of up to 20 characters each and 18 characters of fixed text make at most
  // 78, within the 80 of the buffer; longer labels need a larger one.
  char* at = coding::EncodeBytes(line, "#");
  at = coding::EncodeBytes(coding::EncodeDecimal(at, number), " offset=");
  at = coding::EncodeBytes(coding::EncodeDecimal(at, offset), " length=");
  at = coding::EncodeBytes(coding::EncodeDecimal(at, length), "\n");
  return p.AppendShort(std::string_view(line, static_cast<size_t>(at - line)));
}

}  // namespace kvd::cli
