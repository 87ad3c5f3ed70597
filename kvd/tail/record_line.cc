#include "kvd/tail/record_line.h"

#include "absl/strings/escaping.h"
#include "kvd/coding/coding.h"
#include "kvd/format/framing.h"
#include "kvd/format/queue_file.h"
#include "kvd/format/queue_order.h"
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

// A compact document is kept for the next record's, but for the rare big one, which is not
// worth holding on to.
constexpr std::size_t keepCompactUpTo = std::size_t{1} << 20;

LineKind kindOfText(std::string_view payload) { return json::IsUTF8(payload) ? LineKind::Text : LineKind::Binary; }

// The kind as far as the payload alone tells it: a document may still turn out not to
// stand compact in the line (AppendCompactDocument), and is text or binary then.
LineKind firstKind(std::string_view payload) {
  switch (json::KindOf(payload)) {
    case json::PayloadKind::Empty:
      return LineKind::Empty;
    case json::PayloadKind::Text:
      return LineKind::Text;
    case json::PayloadKind::Binary:
      return LineKind::Binary;
    case json::PayloadKind::JSON:
      return LineKind::JSON;
    case json::PayloadKind::BrokenJSON:
      break;
  }
  return kindOfText(payload);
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

// Everything before the payload's value: the file's members, then the members up to the
// name of the payload's. Member names and numbers only past the file's, which need no
// escapes: put together in place and added in one piece.
void appendHead(const RecordLine& r, LineKind kind, std::string_view fileMembers, std::string* out) {
  const auto size = static_cast<int64_t>(r.payload.size());
  char text[4 * coding::maxDecimalLength + 64];
  char* at = coding::EncodeDecimal(text, r.record);
  at = coding::EncodeDecimal(coding::EncodeBytes(at, ",\"offset\":"), r.offset);
  at = coding::EncodeDecimal(coding::EncodeBytes(at, ",\"length\":"), FqueuePrefixSize + size);
  at = coding::EncodeDecimal(coding::EncodeBytes(at, ",\"size\":"), size);
  at = coding::EncodeBytes(coding::EncodeBytes(at, ",\"kind\":\""), kindName(kind));
  at = coding::EncodeBytes(at, kind == LineKind::Binary ? "\",\"payload_base64\":" : "\",\"payload\":");
  out->append(fileMembers);
  out->append(text, at);
}

// The payload's base64 a slice at a time, so that a large payload's is never held whole. A
// slice of whole three-byte groups encodes to the text it has in the whole.
void writeBase64(json::StreamWriter& w, std::string_view bytes) {
  constexpr std::size_t slice = std::size_t{48} << 10;
  w.BeginRawValue();
  w.RawText("\"");
  for (std::size_t at = 0; at < bytes.size(); at += slice) w.RawText(base64(bytes.substr(at, slice)));
  w.RawText("\"");
}

// The payload's value, the first one the writer is given, for any kind but a document.
// Strings escape what JSON requires and no more. U+2028 and U+2029 stay as they are: JSON
// allows them in strings, JSON Lines ends a line at a line feed alone, and JavaScript has
// taken them in string literals since ES2019. A document must keep them as stored
// besides, so escaping them in text payloads alone would promise what the lines could not
// keep.
void writePayload(LineKind kind, std::string_view payload, json::StreamWriter& w) {
  if (kind == LineKind::Binary) {
    writeBase64(w, payload);
  } else {
    w.String(payload);
  }
}

constexpr std::string_view lineEnd = "}\n";

}  // namespace

// The line's opening members, on the file, through to the name of the record's number:
// the same for every record of a file, so written once for each file in turn, by the
// stream writer, and copied after.
void RecordLineWriter::writeFileMembers(std::string_view file) {
  file_.assign(file);
  fileMembers_.clear();
  json::StreamWriter w(&fileMembers_);
  w.BeginObject();
  // The string alone would read alike for two paths that differ only in bytes it cannot
  // show.
  w.Key("file");
  w.String(file);
  w.Key("file_bytes");
  json::IsUTF8(file) ? w.Null() : w.String(base64(file));
  // Which of its queue's files the record is in, for a reader of several.
  w.Key("seq");
  OpenFQueue(file).Ok() ? w.String(QueueNameFields(file.substr(file.rfind('/') + 1))[3]) : w.Null();
  w.Key("record");
}

// A document is made compact straight into the line, after a head that calls it one, and
// the head is written again for text when the document cannot stand compact.
void RecordLineWriter::Append(const RecordLine& r, std::string* out) {
  LineKind kind = firstKind(r.payload);
  const std::size_t start = out->size();
  if (kind == LineKind::JSON) {
    appendHead(r, kind, fileMembers(r.file), out);
    if (json::AppendCompactDocument(r.payload, out)) {
      out->append(lineEnd);
      return;
    }
    out->resize(start);
    kind = kindOfText(r.payload);
  }
  appendHead(r, kind, fileMembers(r.file), out);
  {
    json::StreamWriter w(out);
    writePayload(kind, r.payload, w);
  }
  out->append(lineEnd);
}

bool RecordLineWriter::Write(const RecordLine& r, const json::TextOut& out) {
  LineKind kind = firstKind(r.payload);
  if (kind == LineKind::JSON) {
    compactDocument_.clear();
    if (!json::AppendCompactDocument(r.payload, &compactDocument_)) kind = kindOfText(r.payload);
  }
  std::string head;
  appendHead(r, kind, fileMembers(r.file), &head);
  if (!out(head)) return false;
  json::StreamWriter w(out);
  if (kind == LineKind::JSON) {
    w.RawValue(compactDocument_);
  } else {
    writePayload(kind, r.payload, w);
  }
  if (compactDocument_.capacity() > keepCompactUpTo) std::string().swap(compactDocument_);
  return w.Flush() && out(lineEnd);
}

}  // namespace kvd::tail
