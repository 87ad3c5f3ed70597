/*
 * Builds the command that puts an old position back, quoting paths so that a shell reads each as
 * one word.
 */
#include "kvd/pos/undo.h"

#include <cstdio>

#include "kvd/base/str_cat.h"

namespace kvd::pos {
namespace {

bool plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("/._-+:,@%=").find(c) != std::string_view::npos;
}

bool control(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

std::string ShellWord(std::string_view text) {
  // Empty text needs quotes too, or the shell would see no word at all.
  bool allPlain = !text.empty();
  bool anyControl = false;
  for (const char c : text) {
    allPlain = allPlain && plain(c);
    anyControl = anyControl || control(static_cast<unsigned char>(c));
  }
  if (allPlain) return std::string(text);
  // Control characters need the $'...' form, where a newline is written \x0a.
  std::string word = anyControl ? "$'" : "'";
  for (const char c : text) {
    if (!anyControl) {
      // No escape works inside plain single quotes, so they are closed and reopened around an
      // escaped one: it's becomes 'it'\''s'.
      word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    } else if (c == '\'' || c == '\\') {
      StrAppend(&word, "\\", std::string_view(&c, 1));
    } else if (control(static_cast<unsigned char>(c))) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      word += escaped;
    } else {
      word += c;
    }
  }
  return word + "'";
}

std::string UndoLine(const Position& old, bool unchecked, const std::string& queueFile,
                     const std::optional<std::string>& positionFile) {
  std::string line = StrCat("kvd-pos -set offset:", old.currentOffset, " -events ", old.processedEvents);
  if (unchecked) line += " -unchecked";
  if (positionFile) StrAppend(&line, " -pos ", ShellWord(*positionFile));
  // The write being undone has just changed the file, so the default -idle of 10s could refuse the
  // undo.
  StrAppend(&line, " -idle 0 -write ", ShellWord(queueFile));
  return line;
}

}  // namespace kvd::pos
