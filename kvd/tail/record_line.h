// A record as a line of JSON Lines, for scripts that read a queue file as it is written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kvd/json/pretty.h"

namespace kvd::tail {

struct RecordLine {
  // The queue file's absolute path, in whatever bytes it has.
  std::string_view file;
  // The record's number in the file, as the listing counts them.
  int64_t record = 0;
  // Where the record's prefix starts in the file.
  int64_t offset = 0;
  std::string_view payload;
};

// Writes records' lines, keeping from one record to the next what spares the next its
// work: the opening members of a file's lines, written once for each file in turn, and the
// room a large payload's compact document is put together in. One for each output, used
// for all its records, so that a line allocates nothing of its own.
class RecordLineWriter {
 public:
  // Appends the record's line to *out: one JSON object and a line feed, with the members
  //   file, file_bytes  the path; file_bytes holds its exact bytes in base64 when they are
  //                     not valid UTF-8 (file then shows U+FFFD for those it cannot), and
  //                     is null otherwise
  //   seq               the file name's sequence field (its fourth), a string; null when
  //                     the name is no queue file name
  //   record, offset
  //   length            the bytes the record takes in the file, prefix and payload
  //   size              the payload's bytes
  //   kind              "json", "text", "binary" or "empty"
  //   payload           json: the document itself, compact (AppendCompactDocument); text
  //                     and empty: the payload as a string
  //   payload_base64    binary, in place of payload: the payload's bytes in base64
  // A payload that is a document but cannot stand compact in the line, and one that only
  // starts like a document, is text when it is valid UTF-8 and binary otherwise, so that
  // every line reads back to the payload's very bytes.
  void Append(const RecordLine& r, std::string* out);

  // The same line handed to `out` in pieces as it is written, for a payload too large for
  // its line to be held whole: a payload escapes to up to six times its size, and its
  // base64 to four thirds. False once `out` has refused a piece.
  bool Write(const RecordLine& r, const json::TextOut& out);

 private:
  // The line's opening members for the file, written anew only when the file changes:
  // inline, since every line asks and nearly every time for the same file.
  std::string_view fileMembers(std::string_view file) {
    if (file_ != file || fileMembers_.empty()) writeFileMembers(file);
    return fileMembers_;
  }
  void writeFileMembers(std::string_view file);

  // The file whose members fileMembers_ holds.
  std::string file_;
  std::string fileMembers_;
  // Where a large payload's document is made compact, since the kind written before it
  // depends on whether it can be.
  std::string compactDocument_;
};

}  // namespace kvd::tail
