/*
 * Works on path text alone: CleanPath stacks views into its argument, element by element, and
 * joins what is left, while DirectoryOf cuts at the last slash and cleans nothing.
 */
#include "kvd/base/path.h"

#include <vector>

namespace kvd {

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> elements;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(start, end - start);
    // After the last element this is path.size() + 1, which ends the loop.
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A ".." already kept must not be cancelled by the next: "a/../../b" pops "a", then keeps
      // "..", giving "../b".
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
      }
      continue;
    }
    elements.push_back(element);
  }

  if (elements.empty()) return rooted ? "/" : ".";
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(elements[i]);
  }
  return out;
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // A trailing slash counts as the last one: "a/b/" gives "a/b", not "a".
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace kvd
