#include "kvd/tail/output.h"

#include "kvd/base/str_cat.h"
#include "kvd/cli/quote.h"
#include "kvd/json/stream_writer.h"

namespace kvd::tail {
namespace {

std::string_view asText(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Below this, the line put together whole costs less than one handed out in pieces.
constexpr size_t streamLinesFrom = json::StreamWriter::defaultChunkSize;

}  // namespace

RecordOutput::RecordOutput(cli::Printer& printer, Output kind, bool pretty)
    : printer_(printer),
      kind_(kind),
      pretty_(pretty),
      text_([&printer](std::string_view text) { return printer.Append(text); }) {}

bool RecordOutput::writeOther(std::string_view file, const RecordRef& record) {
  const std::string_view payload = asText(record.payload);
  if (kind_ == Output::Raw) return printer_.Line(payload);
  // Put together where the printer gathers its output, which the line ends itself; but a
  // large payload's line, which may be six times its size, goes out as it is written.
  const RecordLine line{file, record.number, record.offset, payload};
  if (payload.size() > streamLinesFrom) return lines_.Write(line, text_);
  return printer_.AppendInPlace([this, &line](std::string* gathered) { lines_.Append(line, gathered); });
}

bool RecordOutput::nameFile(std::string_view file) {
  named_ = file;
  return printer_.Line(StrCat("File: ", cli::QuoteIfNeeded(file)));
}

}  // namespace kvd::tail
