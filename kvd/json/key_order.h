// The one sort of an object's keys, for the tree reader and the writer from the text alike.
#pragma once

#include <algorithm>

namespace kvd::json {

// Sorts [first, last) by `before`. Objects are mostly small, and often sorted already or in
// the same order as the objects before them, which the insertion's branches learn.
template <typename Key, typename Before>
inline void SortKeys(Key* first, Key* last, const Before& before) {
  if (last - first > 16) {
    std::sort(first, last, before);
    return;
  }
  for (Key* it = first; it != last; ++it) {
    const Key key = *it;
    Key* hole = it;
    for (; hole != first && before(key, *(hole - 1)); --hole) *hole = *(hole - 1);
    *hole = key;
  }
}

}  // namespace kvd::json
