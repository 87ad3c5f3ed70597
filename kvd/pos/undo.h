// The command line that puts a position file back the way it was before a write.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kvd/format/position_file.h"

namespace kvd::pos {

// `words` as one line that any POSIX sh (dash as well as bash, ksh or zsh) runs as exactly
// those words, and that sends a terminal nothing it takes for a control. A word stays as it
// is when it holds only characters no shell takes specially, and goes in single quotes
// otherwise. A word with a byte that must not reach a terminal raw (a control character, a
// byte outside valid UTF-8, any character that diagnostics would escape) is written by
// printf from octal escapes into a variable, which a subshell around the line sets before
// the command: $'...' is not in POSIX sh, and a command substitution drops trailing
// newlines, so printf writes a "." after the word that the expansion takes off again.
std::string ShellLine(const std::vector<std::string>& words);

// "kvd-pos -set offset:O -events E -idle 0 -write QUEUEFILE", with "-unchecked" when the old
// position was no checked target and "-pos FILE" when the position file was named. -idle 0
// lets it past the guard that the write itself just tripped.
std::string UndoLine(const Position& old, bool unchecked, const std::string& queueFile,
                     const std::optional<std::string>& positionFile);

// "rm -- FILE": the undo of a write that made the position file.
std::string RemoveLine(const std::string& positionFile);

}  // namespace kvd::pos
