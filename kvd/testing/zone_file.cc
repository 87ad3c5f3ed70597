/*
 * Assembles TZif bytes from a ZoneSpec without checking that its values make sense, so tests can
 * describe broken zones. ZoneFile joins one or two blocks, each a header followed by the data it
 * counts.
 */
#include "kvd/testing/zone_file.h"

#include "kvd/coding/coding.h"

namespace kvd::testing {

std::string ZoneFileHeader(char version, uint32_t transitions, uint32_t types, uint32_t abbreviationBytes) {
  std::string out = "TZif";
  out += version;
  // 4 + 1 + 15 bytes so far; the six counts below add 24 and make 44.
  out.append(15, '\0');
  for (const uint32_t count : {0u, 0u, 0u, transitions, types, abbreviationBytes}) {
    coding::AppendBigEndian32(&out, count);
  }
  return out;
}

std::string ZoneFileBlock(const ZoneSpec& zone, int timeSize) {
  std::string out = ZoneFileHeader(zone.version, static_cast<uint32_t>(zone.transitions.size()),
                                   static_cast<uint32_t>(zone.types.size()), 4);
  for (const auto& [time, type] : zone.transitions) {
    if (timeSize == 8) {
      coding::AppendBigEndian64(&out, static_cast<uint64_t>(time));
    } else {
      coding::AppendBigEndian32(&out, static_cast<uint32_t>(time));
    }
  }
  // A second pass, because the format keeps all the times together, ahead of all the type indexes.
  for (const auto& [time, type] : zone.transitions) out += static_cast<char>(type);
  for (const auto& [offset, daylight] : zone.types) {
    coding::AppendBigEndian32(&out, static_cast<uint32_t>(offset));
    out += daylight ? '\1' : '\0';
    out += '\0';  // the abbreviation's index
  }
  // The explicit length keeps the closing zero byte and matches the 4 given to the header.
  out.append("LMT\0", 4);
  return out;
}

std::string ZoneFile(const ZoneSpec& zone) {
  if (zone.version == '\0') return ZoneFileBlock(zone, 4);
  return ZoneFileBlock(ZoneSpec{zone.version, {}, {{0, false}}, ""}, 4) + ZoneFileBlock(zone, 8) + "\n" + zone.footer +
         "\n";
}

}  // namespace kvd::testing
