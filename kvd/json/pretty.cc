#include "kvd/json/pretty.h"

#include <new>
#include <stdexcept>

#include "kvd/json/reader.h"
#include "kvd/json/writer.h"

namespace kvd::json {
namespace {

// Drops the byte order marks and blanks that producers put in front of documents.
std::string_view skipLeading(std::string_view payload) {
  std::size_t i = 0;
  while (i < payload.size()) {
    const char c = payload[i];
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      ++i;
    } else if (payload.substr(i, 3) == "\xEF\xBB\xBF") {
      i += 3;
    } else {
      break;
    }
  }
  return payload.substr(i);
}

// The reader's, writers' and tree's memory, kept across calls: a listing pretty-prints
// payload after payload, mostly small ones, and would otherwise allocate it anew for each.
struct Workspace {
  json::Reader reader;
  json::Document doc;
  json::Writer writer;
  json::ValueEnds ends;
  json::SourceWriter sourceWriter;
};

constexpr std::size_t keepWorkspaceUpTo = std::size_t{1} << 20;

// Up to this size a payload is read into a Document, which is the faster way and costs
// some eight bytes a value: at most a few hundred kilobytes, beside the megabytes that the
// process holds anyway. Larger ones are checked and then written as they are read again,
// which costs the keys of the objects open at once, so that even a payload of tiny values
// takes no more than twice its size again.
constexpr std::size_t readIntoDocumentUpTo = std::size_t{64} << 10;

// What readAndWrite does with a payload.
enum class Way {
  Check,
  Print,
  PrintFromText
};

// The payload from its first significant byte when that byte opens an object or an array;
// empty otherwise. Only such payloads are worth reading, and only they count as
// documents that failed to read.
std::string_view documentText(std::string_view payload) {
  const std::string_view rest = skipLeading(payload);
  if (rest.empty() || (rest.front() != '{' && rest.front() != '[')) return {};
  return rest;
}

// Checks the payload and, unless `way` is Check, writes its indented form to `out`, from
// a Document or (for large payloads, and always with PrintFromText) from the text read
// again. False when the payload is not a JSON object or array, or is too large to hold;
// nothing has been written then, since the whole document is read or checked before any
// of it is written.
bool readAndWrite(std::string_view payload, Way way, const TextOut* out) {
  const std::string_view rest = documentText(payload);
  if (rest.empty()) return false;

  thread_local Workspace workspace;
  bool ok = false;
  try {
    if (way == Way::Check) {
      ok = workspace.reader.Validate(rest, maxJSONDepth);
    } else if (way == Way::Print && rest.size() <= readIntoDocumentUpTo) {
      ok = workspace.reader.Read(rest, maxJSONDepth, &workspace.doc);
      if (ok) workspace.writer.Write(workspace.doc, *out);
    } else {
      ok = workspace.reader.Validate(rest, maxJSONDepth, &workspace.ends);
      if (ok) workspace.sourceWriter.Write(rest, workspace.ends, *out);
    }
  } catch (const std::bad_alloc&) {
    // A document too large to hold is one we cannot print. It is almost always found
    // while checking, before anything is written: writing needs no more than a chunk, the
    // longest string and the keys of the objects open at once. Should it come later, the
    // caller prints the payload as stored after the pieces written, so that nothing of it
    // is lost.
    ok = false;
  } catch (const std::length_error&) {
    ok = false;
  }
  workspace.doc.Clear();
  workspace.ends.Clear();
  // Memory sized for a rare big payload is not worth holding on to for the rest.
  if (rest.size() > keepWorkspaceUpTo) workspace = Workspace();
  return ok;
}

}  // namespace

bool PrintPrettyJSON(std::string_view payload, const TextOut& out) { return readAndWrite(payload, Way::Print, &out); }

bool PrintPrettyJSONFromText(std::string_view payload, const TextOut& out) {
  return readAndWrite(payload, Way::PrintFromText, &out);
}

bool AppendPrettyJSON(std::string_view payload, std::string* out) {
  const TextOut append = [out](std::string_view text) {
    out->append(text);
    return true;
  };
  return readAndWrite(payload, Way::Print, &append);
}

bool IsJSONDocument(std::string_view payload) { return readAndWrite(payload, Way::Check, nullptr); }

bool LooksLikeJSONDocument(std::string_view payload) { return !documentText(payload).empty(); }

bool prettyJSON(std::string_view payload, std::string* text) {
  text->clear();
  return AppendPrettyJSON(payload, text);
}

}  // namespace kvd::json
