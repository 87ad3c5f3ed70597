// The FQueueHeader message of kvd.proto and its wire-format decoder.
//
// The decoder is written by hand rather than generated: queue files are checked more
// strictly than a stock decoder does (the tenth varint byte, the field-number limits,
// matching group ends), and every malformation must give one fixed message.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "kvd/base/error.h"

namespace kvd {

struct FQueueHeader {
  int32_t Version = 0;
  uint32_t MaxCount = 0;
  int64_t CreatedTime = 0;
  int64_t OutdateTime = 0;
  // Fields the decoder skipped, as raw wire bytes; nothing reads them.
  std::string unknownFields;
};

// Each returns its field, or 0 when there is no message.
int32_t GetVersion(const FQueueHeader* header);
uint32_t GetMaxCount(const FQueueHeader* header);
int64_t GetCreatedTime(const FQueueHeader* header);
int64_t GetOutdateTime(const FQueueHeader* header);

// The one error of every malformed message: "proto:", a no-break space, then
// "cannot parse invalid wire-format data".
extern const Error errInvalidWireFormat;

// Decodes `bytes` into `*header`, replacing what was there. On failure returns
// errInvalidWireFormat and leaves `*header` unspecified.
Error UnmarshalFQueueHeader(std::span<const uint8_t> bytes, FQueueHeader* header);

}  // namespace kvd
