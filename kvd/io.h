// Record framing: each record is a six-byte prefix ("~", a 32-bit big-endian payload size,
// "~") followed by the payload.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kvd/error.h"
#include "kvd/file_system.h"

namespace kvd {

// Length of the record prefix; callers size their prefix buffer with it.
inline constexpr int64_t FqueuePrefixSize = 6;

// Largest accepted payload size in bytes.
inline constexpr uint32_t maxMessageSize = 10 * 1024 * 1024;

// The cause of the size-limit error.
extern const Error errInvalidMessageSize;

// Reads exactly buf.size() bytes, calling the source again while bytes are missing and
// no error came. Some but not all bytes followed by end of input is ErrUnexpectedEOF;
// no byte at all gives the source's error unchanged (ErrEOF at the end of the data).
ReadOutcome ReadFull(ByteSource& source, std::span<uint8_t> buf);

struct RecordRead {
  // The payload on success; empty on every failure.
  std::vector<uint8_t> payload;
  // Bytes of the record taken from the source, as the failure cases define it.
  int64_t consumed = 0;
  Error err;
};

// Reads one record from `source`, which must stand at the first byte of a record.
// `prefix` must hold exactly FqueuePrefixSize bytes and receives the prefix read.
// `payload_buffer` must be empty; its capacity is reused for the payload when it suffices,
// and on failure it comes back, emptied, as `payload`.
RecordRead ReadFqueueData(ByteSource& source, std::span<uint8_t> prefix,
                          std::vector<uint8_t> payload_buffer = {});

}  // namespace kvd
