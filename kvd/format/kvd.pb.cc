#include "kvd/format/kvd.pb.h"

#include <vector>

namespace kvd {

const Error errInvalidWireFormat = Error::New(ErrorCategory::Data, "proto:\u00a0cannot parse invalid wire-format data");

int32_t GetVersion(const FQueueHeader* header) { return header ? header->Version : 0; }
uint32_t GetMaxCount(const FQueueHeader* header) { return header ? header->MaxCount : 0; }
int64_t GetCreatedTime(const FQueueHeader* header) { return header ? header->CreatedTime : 0; }
int64_t GetOutdateTime(const FQueueHeader* header) { return header ? header->OutdateTime : 0; }

namespace {

// A message's top-level field numbers stop at 2^29 - 1; inside a group the wire format
// only limits them to 2^31 - 1.
constexpr uint64_t maxFieldNumber = (uint64_t{1} << 29) - 1;
constexpr uint64_t maxGroupFieldNumber = (uint64_t{1} << 31) - 1;

enum WireType : int {
  WireVarint = 0,
  WireFixed64 = 1,
  WireBytes = 2,
  WireStartGroup = 3,
  WireEndGroup = 4,
  WireFixed32 = 5
};

enum FieldNumber : uint64_t {
  VersionField = 1,
  MaxCountField = 10,
  CreatedTimeField = 20,
  OutdateTimeField = 21
};

class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> in) : in_(in) {}

  bool Done() const { return pos_ == in_.size(); }
  size_t Pos() const { return pos_; }

  // At most ten bytes, and the tenth may only carry the 64th bit. Surplus 0x80 bytes
  // before the last are accepted.
  bool Varint(uint64_t* value) {
    uint64_t result = 0;
    for (unsigned i = 0; i < 10; ++i) {
      if (pos_ == in_.size()) return false;
      const uint8_t b = in_[pos_++];
      if (i == 9 && b > 1) return false;
      result |= uint64_t{b & 0x7Fu} << (7 * i);
      if (b < 0x80) {
        *value = result;
        return true;
      }
    }
    return false;
  }

  bool Tag(uint64_t maxNumber, uint64_t* number, int* wireType) {
    uint64_t tag;
    if (!Varint(&tag)) return false;
    *number = tag >> 3;
    *wireType = static_cast<int>(tag & 7);
    return *number >= 1 && *number <= maxNumber;
  }

  bool Skip(uint64_t n) {
    if (n > in_.size() - pos_) return false;
    pos_ += static_cast<size_t>(n);
    return true;
  }

  // The value of a field of a wire type that has no nested fields.
  bool SkipValue(int wireType) {
    uint64_t v;
    switch (wireType) {
      case WireVarint:
        return Varint(&v);
      case WireFixed64:
        return Skip(8);
      case WireBytes:
        return Varint(&v) && Skip(v);
      case WireFixed32:
        return Skip(4);
      default:
        return false;
    }
  }

  // The rest of a group whose start tag carried `number`, up to and including the
  // end-group tag with the same number. Kept iterative so that no input can exhaust the
  // call stack.
  bool SkipGroup(uint64_t number) {
    std::vector<uint64_t> open{number};
    while (!open.empty()) {
      uint64_t n;
      int wireType;
      if (!Tag(maxGroupFieldNumber, &n, &wireType)) return false;
      if (wireType == WireEndGroup) {
        if (n != open.back()) return false;
        open.pop_back();
      } else if (wireType == WireStartGroup) {
        open.push_back(n);
      } else if (!SkipValue(wireType)) {
        return false;
      }
    }
    return true;
  }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

void setKnownField(uint64_t number, uint64_t value, FQueueHeader* header) {
  switch (number) {
    case VersionField:
      header->Version = static_cast<int32_t>(static_cast<uint32_t>(value));
      return;
    case MaxCountField:
      header->MaxCount = static_cast<uint32_t>(value);
      return;
    case CreatedTimeField:
      header->CreatedTime = static_cast<int64_t>(value);
      return;
    case OutdateTimeField:
      header->OutdateTime = static_cast<int64_t>(value);
      return;
  }
}

bool isKnownField(uint64_t number) {
  return number == VersionField || number == MaxCountField || number == CreatedTimeField || number == OutdateTimeField;
}

}  // namespace

Error UnmarshalFQueueHeader(std::span<const uint8_t> bytes, FQueueHeader* header) {
  *header = FQueueHeader();
  WireReader in(bytes);
  while (!in.Done()) {
    const size_t fieldStart = in.Pos();
    uint64_t number;
    int wireType;
    if (!in.Tag(maxFieldNumber, &number, &wireType)) return errInvalidWireFormat;
    if (wireType == WireVarint && isKnownField(number)) {
      uint64_t value;
      if (!in.Varint(&value)) return errInvalidWireFormat;
      setKnownField(number, value, header);
      continue;
    }
    const bool ok = wireType == WireStartGroup ? in.SkipGroup(number) : in.SkipValue(wireType);
    if (!ok) return errInvalidWireFormat;
    header->unknownFields.append(reinterpret_cast<const char*>(bytes.data() + fieldStart), in.Pos() - fieldStart);
  }
  return Error();
}

}  // namespace kvd
