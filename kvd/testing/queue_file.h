// Writing queue files and position files, byte for byte as producers and consumers
// write them, for tests, the benchmark's generator, the fuzz seeds and the example files.
//
// A queue file is a header block (a 4-byte big-endian size, then the header message)
// followed by records ("~", a 4-byte big-endian payload size, "~", the payload). A
// position file holds an 8-byte signed big-endian offset and a 4-byte unsigned
// big-endian count of processed events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvd/base/error.h"
#include "kvd/format/framing.h"

namespace kvd::testing {

// The header message's fields, each written as a varint under its field number when set,
// in field-number order, and then `extra` as it stands (fields a reader does not know,
// or bytes that are no field at all).
struct QueueHeader {
  // Default initializers, so that designated initializers may leave fields out.
  std::optional<int32_t> version = std::nullopt;
  std::optional<uint32_t> maxCount = std::nullopt;
  std::optional<int64_t> createdTime = std::nullopt;
  std::optional<int64_t> outdateTime = std::nullopt;
  std::string extra = {};
};

// The header the tests use throughout: version 1, maxCount 1000, created at
// 2023-11-14T22:13:20Z and outdated an hour later.
QueueHeader ExampleHeader();

std::string HeaderMessage(const QueueHeader& header);
// The size, then `message`.
std::string HeaderBlock(std::string_view message);
std::string HeaderBlock(const QueueHeader& header);

// The header block of ExampleHeader(), 23 bytes:
// 00 00 00 13  08 01 50 E8 07 A0 01 80 E2 CF AA 06 A8 01 90 FE CF AA 06.
const std::string& ExampleHeaderBlock();
inline constexpr int64_t exampleHeaderBlockSize = 23;

// A record's prefix and marks take this much besides its payload.
inline constexpr int64_t recordOverhead = FqueuePrefixSize;

std::string Record(std::string_view payload);
void AppendRecord(std::string* out, std::string_view payload);

// A header block and a record for each payload.
std::string QueueFile(const std::vector<std::string>& payloads, const QueueHeader& header = ExampleHeader());

// The offset of record n (from 0), or of the end for n == payloads.size(), when the
// records start at `firstOffset`.
int64_t RecordOffset(const std::vector<std::string>& payloads, size_t n, int64_t firstOffset = exampleHeaderBlockSize);

std::string PositionFile(int64_t offset, uint32_t processedEvents);

// Streams a queue file to disk record by record, for files too large to build in memory.
class QueueFileWriter {
 public:
  // Creates or truncates `path` and writes the header block.
  QueueFileWriter(std::string path, const QueueHeader& header);
  ~QueueFileWriter();
  QueueFileWriter(const QueueFileWriter&) = delete;
  QueueFileWriter& operator=(const QueueFileWriter&) = delete;

  void Add(std::string_view payload);
  // Writes out what is buffered and closes the file: the first error of the whole
  // writing, or none.
  Error Close();

 private:
  void write(std::string_view bytes);

  std::string path_;
  std::FILE* file_ = nullptr;
  Error error_;
};

}  // namespace kvd::testing
