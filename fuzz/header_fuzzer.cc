// Header decoding: any bytes either decode or fail with the one wire-format error, and a
// decoded header, written out again, decodes to the same header.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz/fuzz_util.h"
#include "kvd/format/kvd.pb.h"
#include "kvd/testing/queue_file.h"

namespace {

bool sameHeader(const kvd::FQueueHeader& a, const kvd::FQueueHeader& b) {
  return a.Version == b.Version && a.MaxCount == b.MaxCount && a.CreatedTime == b.CreatedTime &&
         a.OutdateTime == b.OutdateTime && a.unknownFields == b.unknownFields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kvd::fuzzing::Fail;
  kvd::FQueueHeader header;
  if (kvd::Error err = kvd::UnmarshalFQueueHeader(std::span<const uint8_t>(data, size), &header); !err.Ok()) {
    if (!err.Is(kvd::errInvalidWireFormat)) Fail("a decode failure other than the wire-format error");
    return 0;
  }
  if (header.unknownFields.size() > size) Fail("more unknown bytes than input");

  // The known fields as single varints, then the skipped fields as they stood. A skipped
  // field never carries a known number with wire type 0, so it cannot undo a value.
  const std::string again = kvd::testing::HeaderMessage({.version = header.Version,
                                                         .maxCount = header.MaxCount,
                                                         .createdTime = header.CreatedTime,
                                                         .outdateTime = header.OutdateTime,
                                                         .extra = header.unknownFields});

  kvd::FQueueHeader redecoded;
  const auto* bytes = reinterpret_cast<const uint8_t*>(again.data());
  if (!kvd::UnmarshalFQueueHeader(std::span<const uint8_t>(bytes, again.size()), &redecoded).Ok()) {
    Fail("a decoded header does not decode again");
  }
  if (!sameHeader(header, redecoded)) Fail("a decoded header decodes differently the second time");
  return 0;
}
