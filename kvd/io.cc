/*
 * Reads one framed record from a byte source. ReadFqueueData fills the caller's prefix through
 * ReadFull, checks both markers and the size, then fills the payload through ReadFull again. Its
 * failures leave through Fail, which hands the emptied buffer back to the caller. After a bad
 * marker or size the source stands just past the prefix, not at another record.
 */
#include "kvd/io.h"

#include "kvd/str_cat.h"

namespace kvd {

const Error errInvalidMessageSize = Error::New("invalid message size");

namespace {

constexpr uint8_t kMarker = '~';

uint32_t BigEndian32(std::span<const uint8_t, 4> b) {
  // Each byte is widened before its shift, so a top byte of 0x80 or more never reaches a sign bit.
  // Bytes 00 01 00 02 give 65538.
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

RecordRead Fail(std::vector<uint8_t> buffer, int64_t consumed, Error err) {
  buffer.clear();
  return {std::move(buffer), consumed, std::move(err)};
}

}  // namespace

ReadOutcome ReadFull(ByteSource& source, std::span<uint8_t> buf) {
  size_t got = 0;
  Error err;
  while (got < buf.size() && !err) {
    ReadOutcome r = source.Read(buf.subspan(got));
    got += r.n;
    err = std::move(r.err);
  }
  // A full buffer wins over an error that came with its last bytes. An empty buffer succeeds
  // without a call to the source.
  if (got == buf.size()) return {got, Error()};
  if (got > 0 && err.Is(ErrEOF)) return {got, ErrUnexpectedEOF};
  return {got, std::move(err)};
}

RecordRead ReadFqueueData(ByteSource& source, std::span<uint8_t> prefix, std::vector<uint8_t> payload_buffer) {
  payload_buffer.clear();
  if (static_cast<int64_t>(prefix.size()) != FqueuePrefixSize) {
    return Fail(std::move(payload_buffer), 0, Error::New(StrCat("prefix buffer must hold ", FqueuePrefixSize, " bytes")));
  }
  const int64_t prefix_size = FqueuePrefixSize;
  ReadOutcome r = ReadFull(source, prefix);
  // Consumed stays 0 here even when part of the prefix was read, say 4 of 6 bytes.
  if (r.err) return Fail(std::move(payload_buffer), 0, std::move(r.err));
  if (r.n != prefix.size()) return Fail(std::move(payload_buffer), 0, ErrUnexpectedEOF);

  // A damaged record is reported like a truncated file, so a listing ends the same way.
  if (prefix[0] != kMarker || prefix[5] != kMarker) {
    return Fail(std::move(payload_buffer), prefix_size, ErrUnexpectedEOF);
  }

  const uint32_t size = BigEndian32(prefix.subspan<1, 4>());
  // Checked before anything is reserved, so a damaged size field costs no memory.
  if (size > maxMessageSize) {
    return Fail(std::move(payload_buffer), prefix_size,
                Error::Wrap(StrCat("size ", size, " exceeds the limit ", maxMessageSize), errInvalidMessageSize));
  }

  // A size of 0 is a valid record: nothing more is read and consumed is 6.
  payload_buffer.resize(size);
  r = ReadFull(source, payload_buffer);
  // Counts what arrived, not what was announced: 40 bytes of a 100-byte payload give 46.
  const int64_t consumed = prefix_size + static_cast<int64_t>(r.n);
  if (r.err) return Fail(std::move(payload_buffer), consumed, std::move(r.err));
  if (r.n != size) return Fail(std::move(payload_buffer), consumed, ErrUnexpectedEOF);
  return {std::move(payload_buffer), consumed, Error()};
}

}  // namespace kvd
