// Reading one record from a byte source that stands at its first byte, with exact reads:
// the plain reader of the library's users, for which damage reads like a truncated file.
// Callers that must tell the two apart use RecordReader.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kvd/base/error.h"
#include "kvd/base/file_system.h"
#include "kvd/base/read_full.h"
#include "kvd/format/framing.h"

namespace kvd {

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
//
// Both are templates only so that a caller holding a concrete source (a final class)
// gets its reads inlined in the loop that lists every record; through a ByteSource& they
// are the ordinary virtual calls.
template <std::derived_from<ByteSource> Source>
RecordRead ReadFqueueData(Source& source, std::span<uint8_t> prefix, std::vector<uint8_t> payloadBuffer = {});

// ---------------------------------------------------------------------------------------
// Implementation.

namespace io_internal {

// Failures that are not on the fast path, kept out of line.
RecordRead Fail(std::vector<uint8_t> buffer, int64_t consumed, Error err);
RecordRead OversizedRecord(std::vector<uint8_t> buffer, uint32_t size);
RecordRead WrongPrefixBuffer(std::vector<uint8_t> buffer);

}  // namespace io_internal

template <std::derived_from<ByteSource> Source>
RecordRead ReadFqueueData(Source& source, std::span<uint8_t> prefix, std::vector<uint8_t> payloadBuffer) {
  using io_internal::Fail;
  payloadBuffer.clear();
  if (static_cast<int64_t>(prefix.size()) != FqueuePrefixSize) {
    return io_internal::WrongPrefixBuffer(std::move(payloadBuffer));
  }
  ReadOutcome r = ReadFull(source, prefix);
  if (!r.err.Ok()) return Fail(std::move(payloadBuffer), 0, std::move(r.err));
  if (r.n != prefix.size()) return Fail(std::move(payloadBuffer), 0, errUnexpectedEOF);

  // A damaged record is reported like a truncated file, so a listing ends the same way.
  if (prefix[0] != recordMarker || prefix[5] != recordMarker) {
    return Fail(std::move(payloadBuffer), FqueuePrefixSize, errUnexpectedEOF);
  }

  const uint32_t size = RecordPayloadSize(prefix.data());
  // Checked before anything is reserved, so a damaged size field costs no memory.
  if (size > maxMessageSize) return io_internal::OversizedRecord(std::move(payloadBuffer), size);

  payloadBuffer.resize(size);
  r = ReadFull(source, payloadBuffer);
  const int64_t consumed = FqueuePrefixSize + static_cast<int64_t>(r.n);
  if (!r.err.Ok()) return Fail(std::move(payloadBuffer), consumed, std::move(r.err));
  if (r.n != size) return Fail(std::move(payloadBuffer), consumed, errUnexpectedEOF);
  return {std::move(payloadBuffer), consumed, Error()};
}

}  // namespace kvd
