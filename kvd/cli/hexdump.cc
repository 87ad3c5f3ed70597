#include "kvd/cli/hexdump.h"

#include <algorithm>

namespace kvd::cli {
namespace {

constexpr int64_t rowBytes = 16;
constexpr std::string_view hexDigits = "0123456789abcdef";

// Where byte `column` of a row begins in the hex area, counted from the area's start:
// three characters a byte, and one more blank between the two groups of eight.
size_t hexColumn(int64_t column) { return static_cast<size_t>(3 * column + (column >= 8 ? 1 : 0)); }

// The hex area holds 16 bytes of "xx " and the blank between the groups.
constexpr size_t hexAreaWidth = 3 * rowBytes + 1;

std::string offsetText(int64_t offset, size_t width) {
  std::string text(width, '0');
  auto value = static_cast<uint64_t>(offset);
  for (size_t i = width; i > 0 && value != 0; --i, value >>= 4) text[i - 1] = hexDigits[value & 0xF];
  return text;
}

size_t offsetWidth(int64_t lastOffset) {
  size_t width = 8;
  while (width < 16 && (static_cast<uint64_t>(lastOffset) >> (4 * width)) != 0) ++width;
  return width;
}

}  // namespace

// The break is marked by carets on a line of its own rather than by colour or inverse
// video: the report is read as often in a pager, a log or a pasted ticket as on a
// terminal, and escape sequences would turn into noise there. A caret under the exact
// column is how compilers point at a character, so readers know it at a glance.
std::string Hexdump(int64_t startOffset, std::span<const uint8_t> bytes, int64_t markOffset, size_t indent) {
  std::string out;
  if (bytes.empty()) return out;
  const int64_t endOffset = startOffset + static_cast<int64_t>(bytes.size());
  const size_t width = offsetWidth(endOffset - 1);
  const std::string margin(indent, ' ');
  const size_t hexStart = indent + width + 2;
  const size_t textStart = hexStart + hexAreaWidth + 2;
  for (int64_t row = startOffset - startOffset % rowBytes; row < endOffset; row += rowBytes) {
    std::string line = margin + offsetText(row, width) + "  ";
    std::string text;
    int64_t markColumn = -1;
    for (int64_t column = 0; column < rowBytes; ++column) {
      const int64_t at = row + column;
      if (column == 8) line.push_back(' ');
      if (at < startOffset || at >= endOffset) {
        line += "   ";
        text.push_back(' ');
        continue;
      }
      const uint8_t byte = bytes[static_cast<size_t>(at - startOffset)];
      line += {hexDigits[byte >> 4], hexDigits[byte & 0xF], ' '};
      text.push_back(byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.');
      if (at == markOffset) markColumn = column;
    }
    out += line + " |" + text + "|\n";
    if (markColumn >= 0) {
      std::string mark(textStart + static_cast<size_t>(markColumn) + 1, ' ');
      mark.replace(hexStart + hexColumn(markColumn), 2, "^^");
      mark.back() = '^';
      out += mark + "\n";
    }
  }
  return out;
}

}  // namespace kvd::cli
