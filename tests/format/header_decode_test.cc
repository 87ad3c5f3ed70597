/*
 * Checks how UnmarshalFQueueHeader turns protobuf wire bytes into header fields, which input it
 * refuses and what it keeps of fields it skips. Hand-written hex covers encodings that an ordinary
 * encoder would not produce. The last test instead runs the protoc tool and passes its output
 * through the same expectDecodes check, so protoc must be installed where the shell can find it.
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "kvd/format/kvd.pb.h"
#include "kvd/testing/bytes.h"
#include "kvd/testing/files.h"

namespace kvd {
namespace {

using kvd::testing::AsBytes;
using kvd::testing::Hex;

// The zero initializers match what absent fields decode to, so an empty {} in a case expects zero
// everywhere.
struct Fields {
  int32_t version = 0;
  uint32_t maxCount = 0;
  int64_t created = 0;
  int64_t outdate = 0;
};

void expectDecodes(const std::string& bytes, const Fields& want, const std::string& what) {
  FQueueHeader h;
  const Error err = UnmarshalFQueueHeader(AsBytes(bytes), &h);
  // ASSERT_TRUE returns from this helper only, so the caller's loop still goes on to its next
  // case.
  ASSERT_TRUE(err.Ok()) << what << ": " << err.Message();
  EXPECT_EQ(h.Version, want.version) << what;
  EXPECT_EQ(h.MaxCount, want.maxCount) << what;
  EXPECT_EQ(h.CreatedTime, want.created) << what;
  EXPECT_EQ(h.OutdateTime, want.outdate) << what;
}

TEST(HeaderDecodeTest, Accepted) {
  // A tag is the field number times 8 plus the wire type: 08 is field 1 as a varint, 50 is field
  // 10, and A0 01 is 160, field 20. Varints hold seven bits per byte, low group first, so E8 07 is
  // 104 + 7 * 128 = 1000. In 85 80 80 80 10 the value is 2^32 + 5, and maxCount keeps 5.
  const struct {
    const char* what;
    const char* hex;
    Fields want;
  } cases[] = {
      {"the example header",
       "08 01 50 E8 07 A0 01 80 E2 CF AA 06 A8 01 90 FE CF AA 06",
       {1, 1000, 1700000000, 1700003600}},
      {"nothing", "", {}},
      {"a zero version", "08 00", {}},
      {"field 1 sent length-delimited: skipped", "0A 00", {}},
      {"the last occurrence wins", "08 05 08 07", {7, 0, 0, 0}},
      {"field 1 as fixed32 leaves the value alone", "08 07 0D 01 02 03 04", {7, 0, 0, 0}},
      {"a ten-byte -1", "08 FF FF FF FF FF FF FF FF FF 01", {-1, 0, 0, 0}},
      {"five bytes, the low 32 bits", "08 FF FF FF FF 0F", {-1, 0, 0, 0}},
      {"non-minimal but ten bytes", "08 80 80 80 80 80 80 80 80 80 00", {}},
      {"maxCount keeps the low 32 bits", "50 85 80 80 80 10", {0, 5, 0, 0}},
      {"the largest createdTime", "A0 01 FF FF FF FF FF FF FF FF 7F", {0, 0, INT64_MAX, 0}},
      {"the smallest outdateTime", "A8 01 80 80 80 80 80 80 80 80 80 01", {0, 0, 0, INT64_MIN}},
      {"the largest top-level field number", "F8 FF FF FF 0F 00", {}},
      {"a fixed64 field", "11 01 02 03 04 05 06 07 08", {}},
      {"nested groups 3 { 4 { } }, then version", "1B 08 01 23 24 1C 08 03", {3, 0, 0, 0}},
      {"a group member numbered 2^31-1", "1B FB FF FF FF 07 FC FF FF FF 07 1C", {}},
  };
  for (const auto& c : cases) expectDecodes(Hex(c.hex), c.want, c.what);
}

TEST(HeaderDecodeTest, Refused) {
  // Nine varint bytes carry 63 bits, leaving room for a single bit in the tenth, so 02 there
  // overflows. 1B and 1C open and close group 3, 23 and 24 group 4; in 1B 23 1C 24 the end of
  // group 3 arrives while group 4 is still open.
  const struct {
    const char* what;
    const char* hex;
  } cases[] = {
      {"field number 0", "00"},
      {"a value missing", "08"},
      {"a zero byte after the last field", "08 01 00"},
      {"a tenth varint byte above 1", "08 FF FF FF FF FF FF FF FF FF 02"},
      {"an eleven-byte varint", "08 FF FF FF FF FF FF FF FF FF 81 00"},
      {"field number 2^29", "80 80 80 80 10"},
      {"an end group outside a group", "0C"},
      {"wire type 6", "0E 00"},
      {"wire type 7", "0F 00"},
      {"a fixed64 cut short", "09 01 02 03"},
      {"a fixed32 cut short", "0D 01 02"},
      {"a length past the end", "0A 05 01 02"},
      {"a huge length", "0A FF FF FF FF FF FF FF FF FF 01"},
      {"a group never ended", "1B 08 01"},
      {"a group ended with another number", "1B 24"},
      {"groups closed in the wrong order", "1B 23 1C 24"},
      {"a group member numbered 2^31", "1B 80 80 80 80 80 01 1C"},
      {"a group member numbered 0", "1B 00 1C"},
  };
  for (const auto& c : cases) {
    FQueueHeader h;
    const Error err = UnmarshalFQueueHeader(AsBytes(Hex(c.hex)), &h);
    EXPECT_TRUE(err.Is(errInvalidWireFormat)) << c.what;
    // C2 A0 is a no-break space in UTF-8. The literal is split after it because a hex escape takes
    // in every hex digit that follows, and "ca" would be read as part of it.
    EXPECT_EQ(err.Message(),
              "proto:\xC2\xA0"
              "cannot parse invalid wire-format data")
        << c.what;
  }
}

TEST(HeaderDecodeTest, SkippedFieldsAreKeptRaw) {
  FQueueHeader h;
  // Field 1 arrives again as length-delimited and group 3 is empty. Both are kept with their tags,
  // in input order, while the maxCount field between them is decoded and left out of
  // unknownFields.
  ASSERT_TRUE(UnmarshalFQueueHeader(AsBytes(Hex("08 01 0A 02 41 42 50 03 1B 1C")), &h).Ok());
  EXPECT_EQ(h.unknownFields, Hex("0A 02 41 42 1B 1C"));
  EXPECT_EQ(GetMaxCount(&h), 3u);
  EXPECT_EQ(GetVersion(nullptr), 0);
  EXPECT_EQ(GetOutdateTime(nullptr), 0);
}

// Runs a real encoder over text-format headers and checks that our decoder reads back
// what it wrote.
std::string protocEncode(const std::string& text) {
  const testing::TempDir dir;
  const std::string in = dir.Write("in.txt", text);
  const std::string out = dir.Path() + "/out.bin";
  // The tests run in the source directory.
  const std::string cmd = "protoc --proto_path=kvd/format --encode=FQueueHeader kvd.proto <" + in + " >" + out;
  // Failure comes back as text in place of the encoded bytes, so callers have to test for this
  // prefix before decoding.
  if (std::system(cmd.c_str()) != 0) return "protoc failed: " + cmd;
  return testing::ReadFileBytes(out);
}

TEST(HeaderDecodeTest, AgreesWithARealEncoder) {
  const struct {
    const char* what;
    const char* text;
    Fields want;
  } cases[] = {
      {"the example header",
       "version: 1 maxCount: 1000 createdTime: 1700000000 outdateTime: 1700003600",
       {1, 1000, 1700000000, 1700003600}},
      {"-1 and the largest maxCount", "version: -1 maxCount: 4294967295", {-1, 4294967295u, 0, 0}},
      {"the ends of the ranges",
       "version: -2147483648 createdTime: -9223372036854775808 outdateTime: 9223372036854775807",
       {INT32_MIN, 0, INT64_MIN, INT64_MAX}},
      {"negative times", "createdTime: -1 outdateTime: -62135596800", {0, 0, -1, -62135596800}},
      {"no fields", "", {}},
  };
  for (const auto& c : cases) {
    const std::string bytes = protocEncode(c.text);
    // Searching from position 0 with rfind matches only at the start. Empty output passes, as the
    // case without fields needs.
    ASSERT_EQ(bytes.rfind("protoc failed", 0), std::string::npos) << bytes;
    expectDecodes(bytes, c.want, c.what);
  }
}

}  // namespace
}  // namespace kvd
