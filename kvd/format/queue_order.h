// The order of a queue's files, and which files belong to one queue: a writer moves on to
// the file whose fourth field comes next, so that a directory lists a queue's history.
#pragma once

#include <array>
#include <string_view>

namespace kvd {

// The five dot-separated fields of a file name (no directory), the way the naming grammar
// cuts them: source, destination, method, the sequence field and the last, which ends in
// "log". A dot that starts the name belongs to the source. Names with more fields put the
// rest in the last, which only matters for sorting names that are no queue file names.
std::array<std::string_view, 5> QueueNameFields(std::string_view name);

// Whether queue file name `a` sorts before `b`, a total order: by source, destination and
// method, byte by byte; then by field 3, decimal numbers first, by value, and the other
// values after them, byte by byte; then by the whole name, byte by byte.
bool QueueFileOrder(std::string_view a, std::string_view b);

// Whether file names `a` and `b` have the same source, destination and method: files of
// one queue.
bool SameQueue(std::string_view a, std::string_view b);

}  // namespace kvd
