// The exact read: every fixed-size read of the library (header size and header, record
// prefix and payload, position file fields) takes exactly as many bytes as it asks for.
#pragma once

#include <concepts>
#include <span>

#include "kvd/base/error.h"
#include "kvd/base/file_system.h"

namespace kvd {

// Reads exactly buf.size() bytes, calling the source again while bytes are missing and
// no error came. Some but not all bytes followed by end of input is errUnexpectedEOF;
// no byte at all gives the source's error unchanged (errEOF at the end of the data).
//
// A template only so that a caller holding a concrete source (a final class) gets its
// reads inlined; through a ByteSource& they are the ordinary virtual calls.
template <std::derived_from<ByteSource> Source>
ReadOutcome ReadFull(Source& source, std::span<uint8_t> buf) {
  ReadOutcome first = source.Read(buf);
  if (first.n == buf.size()) return {first.n, Error()};
  size_t got = first.n;
  Error err = std::move(first.err);
  while (got < buf.size() && err.Ok()) {
    ReadOutcome r = source.Read(buf.subspan(got));
    got += r.n;
    err = std::move(r.err);
  }
  if (got == buf.size()) return {got, Error()};
  if (got > 0 && err.Is(errEOF)) return {got, errUnexpectedEOF};
  return {got, std::move(err)};
}

}  // namespace kvd
