// Pretty-printing: any payload is either refused or printed as a document that reads back
// as JSON and prints the same a second time; checking it alone comes to the same
// decision, and writing it from its text read again, as large payloads are, to the same
// text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "kvd/json/pretty.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kvd::fuzzing::Fail;
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  std::string text;
  const bool printed = kvd::json::prettyJSON(payload, &text);
  if (kvd::json::IsJSONDocument(payload) != printed) Fail("checking and printing disagree on the payload");
  if (printed && !kvd::json::LooksLikeJSONDocument(payload)) Fail("a printed payload does not look like a document");
  std::string fromText;
  const bool printedFromText = kvd::json::PrintPrettyJSONFromText(payload, [&fromText](std::string_view piece) {
    fromText.append(piece);
    return true;
  });
  if (printedFromText != printed || fromText != text) Fail("writing from the text differs from writing the tree");
  if (!printed) {
    if (!text.empty()) Fail("text left behind by a refused payload");
    return 0;
  }
  if (text.empty() || (text.front() != '{' && text.front() != '[')) Fail("printed text is no object or array");
  if (text.back() != '}' && text.back() != ']') Fail("printed text does not end with its bracket");

  std::string again;
  if (!kvd::json::prettyJSON(text, &again)) Fail("printed text does not read back as JSON");
  if (again != text) Fail("printed text prints differently a second time");
  return 0;
}
