// The command line that puts a position file back the way it was before a write.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kvd/format/position_file.h"

namespace kvd::pos {

// `text` as one word for a POSIX shell: unchanged when it holds only characters no shell
// takes specially, else in single quotes, or, when it holds control characters that a
// terminal must not be sent, in $'...' with escapes (bash, zsh, ksh).
std::string ShellWord(std::string_view text);

// "kvd-pos -set offset:O -events E -idle 0 -write QUEUEFILE", with "-unchecked" when the old
// position was no checked target and "-pos FILE" when the position file was named. -idle 0
// lets it past the guard that the write itself just tripped.
std::string UndoLine(const Position& old, bool unchecked, const std::string& queueFile,
                     const std::optional<std::string>& positionFile);

}  // namespace kvd::pos
