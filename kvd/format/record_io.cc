/*
 * Builds the results of failed record reads, which hand the caller's buffer back, and instantiates
 * the reading template for two source types.
 */
#include "kvd/format/record_io.h"

#include "kvd/base/str_cat.h"

namespace kvd {

const Error errInvalidMessageSize = Error::New(ErrorCategory::Data, "invalid message size");

Error MessageSizeError(uint32_t size) {
  return Error::Wrap(StrCat("size ", size, " exceeds the limit ", maxMessageSize), errInvalidMessageSize);
}

namespace io_internal {

// Clearing keeps the capacity, so the caller can pass the buffer in again for the next record.
RecordRead Fail(std::vector<uint8_t> buffer, int64_t consumed, Error err) {
  buffer.clear();
  return {std::move(buffer), consumed, std::move(err)};
}

// Only the six prefix bytes count as consumed: the size is refused before any payload is read.
RecordRead OversizedRecord(std::vector<uint8_t> buffer, uint32_t size) {
  return Fail(std::move(buffer), FqueuePrefixSize, MessageSizeError(size));
}

// Nothing is consumed, as the length is checked before the source is touched.
RecordRead WrongPrefixBuffer(std::vector<uint8_t> buffer) {
  return Fail(std::move(buffer), 0,
              Error::New(ErrorCategory::Usage, StrCat("prefix buffer must hold ", FqueuePrefixSize, " bytes")));
}

}  // namespace io_internal

// The forms every caller through the interface uses, compiled once here.
template RecordRead ReadFqueueData<ByteSource>(ByteSource&, std::span<uint8_t>, std::vector<uint8_t>);
template RecordRead ReadFqueueData<File>(File&, std::span<uint8_t>, std::vector<uint8_t>);

}  // namespace kvd
