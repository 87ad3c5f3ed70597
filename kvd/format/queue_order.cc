/*
 * Cuts queue file names into fields and compares them field by field. The order and the same-queue
 * test share one splitter, so the files of one queue sort next to each other and, among
 * themselves, by the fourth field first.
 */
#include "kvd/format/queue_order.h"

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>

namespace kvd {
namespace {

bool isDecimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Numbers of any length compare by value: without leading zeros, the longer is larger.
std::strong_ordering compareDecimal(std::string_view a, std::string_view b) {
  // Zeros alone strip to nothing, so "0" and "000" compare equal here.
  const auto strip = [](std::string_view s) {
    const size_t first = s.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : s.substr(first);
  };
  a = strip(a);
  b = strip(b);
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

// Comparing a number with a non-number as text would break transitivity: 2 < 10 by value,
// 10 < 1a and 1a < 2 as text.
std::strong_ordering compareField3(std::string_view a, std::string_view b) {
  const bool aDecimal = isDecimal(a);
  const bool bDecimal = isDecimal(b);
  if (aDecimal != bDecimal) return aDecimal ? std::strong_ordering::less : std::strong_ordering::greater;
  if (aDecimal) {
    // Equal values spelled differently, such as "7" and "007", go on to the text comparison, which
    // puts "007" first.
    if (const auto byValue = compareDecimal(a, b); byValue != 0) return byValue;
  }
  return a.compare(b) <=> 0;
}

}  // namespace

// The fields are views into `name`, whose characters must outlive them. Fields that a short name
// lacks stay empty: "a.b" gives "a", "b" and three empty ones.
std::array<std::string_view, 5> QueueNameFields(std::string_view name) {
  std::array<std::string_view, 5> fields{};
  size_t start = 0;
  size_t k = 0;
  for (size_t i = 1; i < name.size() && k + 1 < fields.size(); ++i) {
    if (name[i] != '.') continue;
    fields[k++] = name.substr(start, i - start);
    start = i + 1;
  }
  fields[k] = name.substr(std::min(start, name.size()));
  return fields;
}

bool QueueFileOrder(std::string_view a, std::string_view b) {
  const auto fa = QueueNameFields(a);
  const auto fb = QueueNameFields(b);
  // Comparing whole names would differ: '-' sorts before '.', so "a-b.x" would precede "a.x",
  // while by fields source "a" comes first.
  for (size_t k = 0; k < 3; ++k) {
    if (const int c = fa[k].compare(fb[k]); c != 0) return c < 0;
  }
  if (const auto c = compareField3(fa[3], fb[3]); c != 0) return c < 0;
  return a < b;
}

bool SameQueue(std::string_view a, std::string_view b) {
  const auto fa = QueueNameFields(a);
  const auto fb = QueueNameFields(b);
  return fa[0] == fb[0] && fa[1] == fb[1] && fa[2] == fb[2];
}

}  // namespace kvd
