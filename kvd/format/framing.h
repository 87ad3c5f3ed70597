// The record framing, the one place its rules are written down: each record is a six-byte
// prefix (the marker "~", the payload size as a 32-bit big-endian number, the marker
// again) followed by the payload, and records follow one another with nothing between.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "kvd/base/error.h"
#include "kvd/coding/coding.h"

namespace kvd {

// The byte that opens and closes every record prefix.
inline constexpr uint8_t recordMarker = '~';

// Length of the record prefix; callers size their prefix buffer with it.
inline constexpr int64_t FqueuePrefixSize = 6;

// Largest accepted payload size in bytes.
inline constexpr uint32_t maxMessageSize = 10 * 1024 * 1024;

// The cause of the size-limit error.
extern const Error errInvalidMessageSize;

// The size-limit error for a record prefix that declares `size` payload bytes, more than
// maxMessageSize: "size <size> exceeds the limit <maxMessageSize>", wrapping
// errInvalidMessageSize.
Error MessageSizeError(uint32_t size);

// The payload size that the prefix at `prefix` declares, whether or not it is valid.
inline uint32_t RecordPayloadSize(const uint8_t* prefix) { return coding::DecodeBigEndian32(prefix + 1); }

// Whether the six bytes at `prefix` are a valid record prefix: both markers, and a
// payload size no larger than maxMessageSize.
inline bool ValidRecordPrefix(const uint8_t* prefix) {
  return prefix[0] == recordMarker && prefix[5] == recordMarker && RecordPayloadSize(prefix) <= maxMessageSize;
}

// Writes the prefix of a record of `payloadSize` bytes at `out`, which has room for
// FqueuePrefixSize bytes, and returns the end.
inline uint8_t* EncodeRecordPrefix(uint8_t* out, uint32_t payloadSize) {
  out[0] = recordMarker;
  coding::EncodeBigEndian32(reinterpret_cast<char*>(out + 1), payloadSize);
  out[5] = recordMarker;
  return out + FqueuePrefixSize;
}

// A record found whole in memory.
struct RecordView {
  std::span<const uint8_t> payload;
  // The prefix and the payload.
  int64_t consumed = 0;
};

// The record at the front of `bytes` when the whole of it lies there and its prefix is
// valid; otherwise nothing, and a reader has to look closer to say why.
inline std::optional<RecordView> WholeRecordAt(std::span<const uint8_t> bytes) {
  constexpr size_t prefixSize = FqueuePrefixSize;
  if (bytes.size() < prefixSize || !ValidRecordPrefix(bytes.data())) return std::nullopt;
  const uint32_t size = RecordPayloadSize(bytes.data());
  if (bytes.size() - prefixSize < size) return std::nullopt;
  return RecordView{bytes.subspan(prefixSize, size), static_cast<int64_t>(prefixSize + size)};
}

}  // namespace kvd
