/*
 * Builds queue files and position files as byte strings, or streams a queue file to disk.
 * HeaderMessage encodes the fields that are set and HeaderBlock puts the size in front. One helper
 * makes the prefix for both AppendRecord and QueueFileWriter::Add, so both routes give the same
 * bytes. The writer keeps its first error and drops later writes, so a caller can add records
 * unchecked and learn the outcome from Close.
 */
#include "kvd/testing/queue_file.h"

#include <array>
#include <cerrno>
#include <utility>

#include "kvd/coding/coding.h"
#include "kvd/format/framing.h"
#include "kvd/format/position_file.h"

namespace kvd::testing {
namespace {

// Seven bits to a byte, lowest first, with the top bit set on every byte but the last: 1000 gives
// E8 07. Zero still takes one byte.
void appendVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    // The cast drops everything above the low eight bits, so `v` needs no mask.
    out->push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// A varint field; negative values of signed fields take all ten bytes, as they do from
// any encoder.
void appendField(std::string* out, uint32_t number, uint64_t value) {
  // The low three bits are the wire type, 0 for a varint: field 10 gives 50, field 20 gives A0 01.
  appendVarint(out, uint64_t{number} << 3);
  appendVarint(out, value);
}

// Written by the framing's own encoder, so that the tests' files and the library's reading
// cannot drift apart.
std::string_view prefixOf(std::string_view payload, uint8_t (&prefix)[FqueuePrefixSize]) {
  // The view returned points into the caller's array, so it is good only while that array lives
  // unchanged.
  EncodeRecordPrefix(prefix, static_cast<uint32_t>(payload.size()));
  return {reinterpret_cast<const char*>(prefix), sizeof prefix};
}

}  // namespace

QueueHeader ExampleHeader() {
  return {.version = 1, .maxCount = 1000, .createdTime = 1700000000, .outdateTime = 1700003600};
}

std::string HeaderMessage(const QueueHeader& header) {
  std::string out;
  // Widened to 64 bits while still signed, so that -1 becomes 2^64-1 and not 2^32-1.
  if (header.version) appendField(&out, 1, static_cast<uint64_t>(int64_t{*header.version}));
  if (header.maxCount) appendField(&out, 10, *header.maxCount);
  if (header.createdTime) appendField(&out, 20, static_cast<uint64_t>(*header.createdTime));
  if (header.outdateTime) appendField(&out, 21, static_cast<uint64_t>(*header.outdateTime));
  return out + header.extra;
}

std::string HeaderBlock(std::string_view message) {
  std::string out;
  // The size leaves out its own four bytes: 19 for the example header, whose block takes 23.
  coding::AppendBigEndian32(&out, static_cast<uint32_t>(message.size()));
  return out.append(message);
}

std::string HeaderBlock(const QueueHeader& header) { return HeaderBlock(HeaderMessage(header)); }

const std::string& ExampleHeaderBlock() {
  // Built on the first call and kept, so the reference stays valid for later callers.
  static const std::string block = HeaderBlock(ExampleHeader());
  return block;
}

std::string Record(std::string_view payload) {
  std::string out;
  AppendRecord(&out, payload);
  return out;
}

void AppendRecord(std::string* out, std::string_view payload) {
  uint8_t prefix[FqueuePrefixSize];
  out->append(prefixOf(payload, prefix));
  out->append(payload);
}

std::string QueueFile(const std::vector<std::string>& payloads, const QueueHeader& header) {
  std::string out = HeaderBlock(header);
  for (const std::string& payload : payloads) AppendRecord(&out, payload);
  return out;
}

int64_t RecordOffset(const std::vector<std::string>& payloads, size_t n, int64_t firstOffset) {
  int64_t offset = firstOffset;
  // `n` may be at most payloads.size(). Payloads of 1 and 2 bytes from offset 23 put record 2 at
  // 23 + 7 + 8 = 38.
  for (size_t i = 0; i < n; ++i) offset += recordOverhead + static_cast<int64_t>(payloads[i].size());
  return offset;
}

std::string PositionFile(int64_t offset, uint32_t processedEvents) {
  const std::array<uint8_t, 12> bytes = EncodePosition({offset, processedEvents});
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

QueueFileWriter::QueueFileWriter(std::string path, const QueueHeader& header) : path_(std::move(path)) {
  file_ = std::fopen(path_.c_str(), "wb");
  if (file_ == nullptr) {
    error_ = Error::PathError("open", path_, errno);
    // With `file_` null, Add does nothing and Close returns this error.
    return;
  }
  write(HeaderBlock(header));
}

QueueFileWriter::~QueueFileWriter() {
  // A failure to flush here goes unreported; only Close can tell of it.
  if (file_ != nullptr) std::fclose(file_);
}

void QueueFileWriter::Add(std::string_view payload) {
  uint8_t prefix[FqueuePrefixSize];
  write(prefixOf(payload, prefix));
  write(payload);
}

void QueueFileWriter::write(std::string_view bytes) {
  // An earlier error stops all further output, so no payload follows a prefix that failed.
  if (file_ == nullptr || !error_.Ok() || bytes.empty()) return;
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
    error_ = Error::PathError("write", path_, errno);
}

Error QueueFileWriter::Close() {
  if (file_ != nullptr) {
    const int closed = std::fclose(file_);
    // fclose ends the stream even when it fails, so the pointer is cleared to keep the destructor
    // or a second Close from using it again.
    file_ = nullptr;
    if (closed != 0 && error_.Ok()) error_ = Error::PathError("close", path_, errno);
  }
  return error_;
}

}  // namespace kvd::testing
