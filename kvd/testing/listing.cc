/*
 * Builds the expected listing as one growing string, with a running offset and record count beside
 * it. Each record added takes its number and offset from those two and then advances them, so
 * calls must come in file order, header and position lines first. The total is left out of the
 * stored lines.
 */
#include "kvd/testing/listing.h"

#include <algorithm>

#include "kvd/coding/coding.h"

namespace kvd::testing {
namespace {

// The n-th (from 0) of the dot-separated parts of the file name in `path`.
std::string_view namePart(std::string_view path, size_t n) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name. For
  // "s.d.m.1.log" part 1 is "d" and part 2 is "m".
  std::string_view name = path.substr(path.rfind('/') + 1);
  for (size_t i = 0; i < n; ++i) name.remove_prefix(std::min(name.find('.') + 1, name.size()));
  return name.substr(0, name.find('.'));
}

}  // namespace

Listing::Listing(int64_t offset) : offset_(offset) {}

Listing& Listing::ExampleHeaderLines(std::string_view path) {
  lines_.append("File: ").append(path).append("\n");
  lines_.append("Dest: ").append(namePart(path, 1)).append("\n");
  lines_.append("Method: ").append(namePart(path, 2)).append("\n");
  lines_.append(
      "Header.MaxCount: 1000\n"
      "Header.CreatedTime: 2023-11-14T22:13:20Z (1700000000)\n"
      "Header.OutdateTime: 2023-11-14T23:13:20Z (1700003600)\n");
  return *this;
}

Listing& Listing::Position(std::string_view path, int64_t offset, uint32_t processedEvents) {
  lines_.append("Using pos file ").append(path).append(": offset=");
  coding::AppendDecimal(&lines_, offset);
  lines_.append(", processed_events=");
  coding::AppendDecimal(&lines_, processedEvents);
  lines_.append("\n");
  // Only the offset moves; the count does not, so the next record is still #1.
  offset_ = offset;
  return *this;
}

Listing& Listing::Add(std::string_view payload) { return Add(payload, payload); }

Listing& Listing::Add(std::string_view payload, std::string_view shown) {
  // Measured from the stored payload, not from the shown text, which may be longer once
  // re-indented.
  const int64_t length = recordOverhead + static_cast<int64_t>(payload.size());
  lines_.append("#");
  coding::AppendDecimal(&lines_, ++count_);
  lines_.append(" offset=");
  coding::AppendDecimal(&lines_, offset_);
  lines_.append(" length=");
  coding::AppendDecimal(&lines_, length);
  lines_.append("\n").append(shown).append("\n");
  offset_ += length;
  return *this;
}

Listing& Listing::AddAll(const std::vector<std::string>& payloads) {
  for (const std::string& payload : payloads) Add(payload);
  return *this;
}

std::string Listing::Text() const {
  // Works on a copy, so more records can be added afterwards.
  std::string text = lines_;
  text.append("Total messages: ");
  coding::AppendDecimal(&text, count_);
  return text.append("\n");
}

}  // namespace kvd::testing
