// Bytes of a file shown the way operators already read raw files, such as those around a break.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kvd::cli {

// `bytes`, which lie at file offset `startOffset`, in the canonical layout: per line the
// offset in hexadecimal (8 digits, more when an offset needs them), sixteen bytes in hex
// in two groups of eight, and the same bytes between bars with every byte outside
// printable ASCII as ".". Lines start at multiples of 16, so offsets read as they would in
// a dump of the whole file; the columns before `startOffset` and after the last byte are
// left blank. When `markOffset` is one of the bytes, a line under its row points at it
// with "^^" in the hex columns and "^" in the text columns. Every line starts with
// `indent` blanks and ends with "\n"; no bytes give no lines.
std::string Hexdump(int64_t startOffset, std::span<const uint8_t> bytes, int64_t markOffset, size_t indent = 0);

}  // namespace kvd::cli
