// Record framing: each record is a six-byte prefix ("~", a 32-bit big-endian payload size,
// "~") followed by the payload.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kvd/coding/coding.h"
#include "kvd/error.h"
#include "kvd/file_system.h"

namespace kvd {

// Length of the record prefix; callers size their prefix buffer with it.
inline constexpr int64_t FqueuePrefixSize = 6;

// Largest accepted payload size in bytes.
inline constexpr uint32_t maxMessageSize = 10 * 1024 * 1024;

// The cause of the size-limit error.
extern const Error errInvalidMessageSize;

// Whether the six bytes at `prefix` are a valid record prefix: both markers, and a
// payload size no larger than maxMessageSize.
inline bool ValidRecordPrefix(const uint8_t* prefix) {
  return prefix[0] == '~' && prefix[5] == '~' && coding::DecodeBigEndian32(prefix + 1) <= maxMessageSize;
}

// A record found whole in memory.
struct RecordView {
  std::span<const uint8_t> payload;
  // The prefix and the payload.
  int64_t consumed = 0;
};

// The record at the front of `bytes` when the whole of it lies there and its prefix is
// valid. Otherwise nothing; ReadFqueueData then reads the record and says what is wrong.
inline std::optional<RecordView> WholeRecordAt(std::span<const uint8_t> bytes) {
  constexpr size_t prefixSize = FqueuePrefixSize;
  if (bytes.size() < prefixSize || !ValidRecordPrefix(bytes.data())) return std::nullopt;
  const uint32_t size = coding::DecodeBigEndian32(bytes.data() + 1);
  if (bytes.size() - prefixSize < size) return std::nullopt;
  return RecordView{bytes.subspan(prefixSize, size), static_cast<int64_t>(prefixSize + size)};
}

// Reads exactly buf.size() bytes, calling the source again while bytes are missing and
// no error came. Some but not all bytes followed by end of input is errUnexpectedEOF;
// no byte at all gives the source's error unchanged (errEOF at the end of the data).
template <std::derived_from<ByteSource> Source>
ReadOutcome ReadFull(Source& source, std::span<uint8_t> buf);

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
ReadOutcome ReadFull(Source& source, std::span<uint8_t> buf) {
  ReadOutcome first = source.Read(buf);
  if (first.n == buf.size()) return {first.n, Error()};
  size_t got = first.n;
  Error err = std::move(first.err);
  while (got < buf.size() && !err) {
    ReadOutcome r = source.Read(buf.subspan(got));
    got += r.n;
    err = std::move(r.err);
  }
  if (got == buf.size()) return {got, Error()};
  if (got > 0 && err.Is(errEOF)) return {got, errUnexpectedEOF};
  return {got, std::move(err)};
}

template <std::derived_from<ByteSource> Source>
RecordRead ReadFqueueData(Source& source, std::span<uint8_t> prefix, std::vector<uint8_t> payloadBuffer) {
  using io_internal::Fail;
  constexpr uint8_t marker = '~';
  payloadBuffer.clear();
  if (static_cast<int64_t>(prefix.size()) != FqueuePrefixSize) {
    return io_internal::WrongPrefixBuffer(std::move(payloadBuffer));
  }
  ReadOutcome r = ReadFull(source, prefix);
  if (r.err) return Fail(std::move(payloadBuffer), 0, std::move(r.err));
  if (r.n != prefix.size()) return Fail(std::move(payloadBuffer), 0, errUnexpectedEOF);

  // A damaged record is reported like a truncated file, so a listing ends the same way.
  if (prefix[0] != marker || prefix[5] != marker) {
    return Fail(std::move(payloadBuffer), FqueuePrefixSize, errUnexpectedEOF);
  }

  const uint32_t size = coding::DecodeBigEndian32(prefix.data() + 1);
  // Checked before anything is reserved, so a damaged size field costs no memory.
  if (size > maxMessageSize) return io_internal::OversizedRecord(std::move(payloadBuffer), size);

  payloadBuffer.resize(size);
  r = ReadFull(source, payloadBuffer);
  const int64_t consumed = FqueuePrefixSize + static_cast<int64_t>(r.n);
  if (r.err) return Fail(std::move(payloadBuffer), consumed, std::move(r.err));
  if (r.n != size) return Fail(std::move(payloadBuffer), consumed, errUnexpectedEOF);
  return {std::move(payloadBuffer), consumed, Error()};
}

}  // namespace kvd
