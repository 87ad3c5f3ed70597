#include "kvd/tail/record_line.h"

#include "absl/strings/escaping.h"
#include "kvd/format/framing.h"
#include "kvd/json/compact.h"
#include "kvd/json/payload_kind.h"
#include "kvd/json/stream_writer.h"

namespace kvd::tail {
namespace {

enum class LineKind {
  JSON,
  Text,
  Binary,
  Empty
};

// Compact documents are put together here before they go into the line, since the kind
// written before them depends on whether they can. Kept across records, but for the rare
// big one, which is not worth holding on to.
thread_local std::string compactDocument;
constexpr std::size_t keepCompactUpTo = std::size_t{1} << 20;

// Leaves a document's compact form in compactDocument.
LineKind lineKind(std::string_view payload) {
  switch (json::KindOf(payload)) {
    case json::PayloadKind::Empty:
      return LineKind::Empty;
    case json::PayloadKind::Text:
      return LineKind::Text;
    case json::PayloadKind::Binary:
      return LineKind::Binary;
    case json::PayloadKind::JSON:
      compactDocument.clear();
      if (json::AppendCompactDocument(payload, &compactDocument)) return LineKind::JSON;
      break;
    case json::PayloadKind::BrokenJSON:
      break;
  }
  return json::IsUTF8(payload) ? LineKind::Text : LineKind::Binary;
}

std::string_view kindName(LineKind kind) {
  switch (kind) {
    case LineKind::JSON:
      return "json";
    case LineKind::Text:
      return "text";
    case LineKind::Binary:
      return "binary";
    case LineKind::Empty:
      break;
  }
  return "empty";
}

std::string base64(std::string_view bytes) { return absl::Base64Escape(absl::string_view(bytes.data(), bytes.size())); }

// The payload's base64 a slice at a time, so that a large payload's is never held whole. A
// slice of whole three-byte groups encodes to the text it has in the whole.
void writeBase64(json::StreamWriter& w, std::string_view bytes) {
  constexpr std::size_t slice = std::size_t{48} << 10;
  w.BeginRawValue();
  w.RawText("\"");
  for (std::size_t at = 0; at < bytes.size(); at += slice) w.RawText(base64(bytes.substr(at, slice)));
  w.RawText("\"");
}

void writeRecordLine(const RecordLine& r, json::StreamWriter& w) {
  const LineKind kind = lineKind(r.payload);
  const auto size = static_cast<int64_t>(r.payload.size());
  w.BeginObject();
  // The string alone would read alike for two paths that differ only in bytes it cannot
  // show.
  w.Key("file");
  w.String(r.file);
  w.Key("file_bytes");
  json::IsUTF8(r.file) ? w.Null() : w.String(base64(r.file));
  w.Key("record");
  w.Int(r.record);
  w.Key("offset");
  w.Int(r.offset);
  w.Key("length");
  w.Int(FqueuePrefixSize + size);
  w.Key("size");
  w.Int(size);
  w.Key("kind");
  w.String(kindName(kind));
  // Strings escape what JSON requires and no more. U+2028 and U+2029 stay as they are:
  // JSON allows them in strings, JSON Lines ends a line at a line feed alone, and
  // JavaScript has taken them in string literals since ES2019. A document must keep them
  // as stored besides, so escaping them in text payloads alone would promise what the
  // lines could not keep.
  if (kind == LineKind::Binary) {
    w.Key("payload_base64");
    writeBase64(w, r.payload);
  } else {
    w.Key("payload");
    kind == LineKind::JSON ? w.RawValue(compactDocument) : w.String(r.payload);
  }
  w.EndObject();
  w.EndLine();
  if (compactDocument.capacity() > keepCompactUpTo) std::string().swap(compactDocument);
}

}  // namespace

void AppendRecordLine(const RecordLine& r, std::string* out) {
  json::StreamWriter w(out);
  writeRecordLine(r, w);
}

bool WriteRecordLine(const RecordLine& r, const json::TextOut& out) {
  json::StreamWriter w(out);
  writeRecordLine(r, w);
  return w.Flush();
}

}  // namespace kvd::tail
