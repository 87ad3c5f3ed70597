// A record as kvd-tail writes it: as kvd-dump lists it, as a line of JSON Lines, or its
// payload alone.
#pragma once

#include <string>
#include <string_view>

#include "kvd/cli/listing.h"
#include "kvd/cli/printer.h"
#include "kvd/format/record_reader.h"
#include "kvd/json/pretty.h"
#include "kvd/tail/options.h"
#include "kvd/tail/record_line.h"

namespace kvd::tail {

class RecordOutput {
 public:
  // Writes through `printer`, which must outlive it; `pretty` re-indents JSON documents in
  // the listing, as kvd-dump does.
  RecordOutput(cli::Printer& printer, Output kind, bool pretty);

  // The record of the queue file `file` (its absolute path); false once the output can no
  // longer be written. The listing's way is inline: catching up on a file of small
  // records is mostly these calls.
  bool Write(std::string_view file, const RecordRef& record) {
    if (kind_ != Output::Listing) return writeOther(file, record);
    if (nameFiles_ && file != named_ && !nameFile(file)) return false;
    return cli::PrintRecord(printer_, pretty_ ? &text_ : nullptr, record.number, record.offset, record.consumed,
                            {reinterpret_cast<const char*>(record.payload.data()), record.payload.size()});
  }

  // The listing of records from several files says each file before its first record
  // shown, with kvd-dump's file line ("File: PATH"), since the record numbers and offsets
  // are each file's own. JSON Lines name the file in every line, and bare payloads are
  // meant to be only that.
  void NameFiles() { nameFiles_ = true; }

 private:
  // JSON Lines and the payloads alone.
  bool writeOther(std::string_view file, const RecordRef& record);
  bool nameFile(std::string_view file);

  cli::Printer& printer_;
  Output kind_;
  bool pretty_;
  // Text for the listing in pieces: pretty-printed payloads and lines too long to gather.
  json::TextOut text_;
  RecordLineWriter lines_;
  bool nameFiles_ = false;
  std::string named_;
};

}  // namespace kvd::tail
