#include "kvd/pos/undo.h"

#include <cstddef>
#include <string_view>

#include "kvd/base/str_cat.h"
#include "kvd/cli/quote.h"
#include "kvd/coding/coding.h"

namespace kvd::pos {
namespace {

bool plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("/._-+:,@%=").find(c) != std::string_view::npos;
}

struct Character {
  size_t length;
  bool safe;  // may reach a terminal as it stands
};

// The character at the start of `text`, or its first byte when that starts no valid UTF-8
// sequence. The line follows the diagnostics' rule of what a terminal may be sent raw.
Character firstCharacter(std::string_view text) {
  const auto first = static_cast<unsigned char>(text[0]);
  if (first < 0x80) return {1, first >= 0x20 && first != 0x7f};
  const coding::DecodedUTF8 d = coding::DecodeUTF8(text);
  if (d.length == 0) return {1, false};
  const std::string_view character = text.substr(0, d.length);
  return {d.length, cli::QuoteIfNeeded(character) == character};
}

bool terminalSafe(std::string_view text) {
  while (!text.empty()) {
    const Character c = firstCharacter(text);
    if (!c.safe) return false;
    text.remove_prefix(c.length);
  }
  return true;
}

std::string shellWord(std::string_view text) {
  bool allPlain = !text.empty();
  for (const char c : text) allPlain = allPlain && plain(c);
  if (allPlain) return std::string(text);
  std::string word = "'";
  for (const char c : text) {
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  return word + "'";
}

void appendOctal(std::string* out, unsigned char byte) {
  const char digits[] = {'\\', static_cast<char>('0' + (byte >> 6)), static_cast<char>('0' + ((byte >> 3) & 7)),
                         static_cast<char>('0' + (byte & 7))};
  out->append(digits, sizeof digits);
}

// The format, for printf inside single quotes, that writes `text`: printf's own backslash
// and percent doubled, a quote escaped as it would end the shell's quotes, and a leading
// dash as bash's printf would take it for an option.
std::string printfFormat(std::string_view text) {
  std::string format;
  while (!text.empty()) {
    const Character c = firstCharacter(text);
    for (const char byte : text.substr(0, c.length)) {
      if (!c.safe || byte == '\'' || (byte == '-' && format.empty())) {
        appendOctal(&format, static_cast<unsigned char>(byte));
      } else if (byte == '\\' || byte == '%') {
        format.append(2, byte);
      } else {
        format += byte;
      }
    }
    text.remove_prefix(c.length);
  }
  return format;
}

}  // namespace

std::string ShellLine(const std::vector<std::string>& words) {
  std::string assignments;
  std::string command;
  int variables = 0;
  for (const std::string& word : words) {
    if (!command.empty()) command += ' ';
    if (terminalSafe(word)) {
      command += shellWord(word);
      continue;
    }
    const std::string name = StrCat("w", ++variables);
    StrAppend(&assignments, name, "=$(printf '", printfFormat(word), ".') && ");
    StrAppend(&command, "\"${", name, "%.}\"");
  }
  if (variables == 0) return command;
  return StrCat("(", assignments, command, ")");
}

std::string UndoLine(const Position& old, bool unchecked, const std::string& queueFile,
                     const std::optional<std::string>& positionFile) {
  std::vector<std::string> words = {"kvd-pos", "-set", StrCat("offset:", old.currentOffset), "-events",
                                    StrCat(old.processedEvents)};
  if (unchecked) words.push_back("-unchecked");
  if (positionFile) words.insert(words.end(), {"-pos", *positionFile});
  words.insert(words.end(), {"-idle", "0", "-write"});
  // A name with a leading dash would be taken for a flag.
  if (queueFile.starts_with('-')) words.push_back("--");
  words.push_back(queueFile);
  return ShellLine(words);
}

std::string RemoveLine(const std::string& positionFile) { return ShellLine({"rm", "--", positionFile}); }

}  // namespace kvd::pos
