// What kvd-dump prints for a queue file, put together line by line for tests to compare
// with: the header lines when wanted, the position line when a position file is read,
// a line and the shown payload for each record, and the total.
//
//   Listing().Add("a").Add("bb").Text() ==
//       "#1 offset=23 length=7\na\n#2 offset=30 length=8\nbb\nTotal messages: 2\n"
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kvd/testing/queue_file.h"

namespace kvd::testing {

class Listing {
 public:
  // The first record starts at `offset`: right after the example header block unless
  // told otherwise.
  explicit Listing(int64_t offset = exampleHeaderBlockSize);

  // The lines before the records for a file at `path` that holds the example header,
  // its times shown in UTC.
  Listing& ExampleHeaderLines(std::string_view path);
  // The line for a position file read from `path`; the records then start at `offset`.
  Listing& Position(std::string_view path, int64_t offset, uint32_t processedEvents);
  // A record, its payload shown as stored, or as `shown` (JSON re-indented).
  Listing& Add(std::string_view payload);
  Listing& Add(std::string_view payload, std::string_view shown);
  Listing& AddAll(const std::vector<std::string>& payloads);

  // Every line so far, without the total.
  const std::string& Lines() const { return lines_; }
  // Every line and the total.
  std::string Text() const;

 private:
  std::string lines_;
  int64_t offset_;
  size_t count_ = 0;
};

}  // namespace kvd::testing
