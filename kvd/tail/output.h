// A record as kvd-tail writes it: as kvd-dump lists it, as a line of JSON Lines, or its
// payload alone.
#pragma once

#include <string_view>

#include "kvd/cli/printer.h"
#include "kvd/format/record_reader.h"
#include "kvd/json/pretty.h"
#include "kvd/tail/options.h"

namespace kvd::tail {

class RecordOutput {
 public:
  // Writes through `printer`, which must outlive it; `pretty` re-indents JSON documents in
  // the listing, as kvd-dump does.
  RecordOutput(cli::Printer& printer, Output kind, bool pretty);

  // The record of the queue file `file` (its absolute path); false once the output can no
  // longer be written.
  bool Write(std::string_view file, const RecordRef& record);

 private:
  cli::Printer& printer_;
  Output kind_;
  bool pretty_;
  // Text for the listing in pieces: pretty-printed payloads and lines too long to gather.
  json::TextOut text_;
};

}  // namespace kvd::tail
