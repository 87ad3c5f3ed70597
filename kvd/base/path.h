// Lexical path cleaning: no file-system access, symbolic links left as written.
#pragma once

#include <string>
#include <string_view>

namespace kvd {

// The shortest path naming the same file by lexical rules alone: runs of "/" become one,
// "." elements go, each ".." goes together with the element before it (".." directly
// under the root just goes), and a trailing "/" goes unless the path is "/". A relative
// path keeps the ".." elements it cannot resolve; an empty result is ".".
std::string CleanPath(std::string_view path);

// The directory that holds what `path` names, as written: everything before its last "/"
// ("/" for a name right under the root), or "." for a name without one.
std::string DirectoryOf(const std::string& path);

}  // namespace kvd
