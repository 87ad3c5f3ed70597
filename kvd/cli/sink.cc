/*
 * Resumes short writes where they stopped, until nothing is left or one fails.
 */
#include "kvd/cli/sink.h"

#include <unistd.h>

#include <cerrno>

namespace kvd::cli {

Error FdSink::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal came before any byte was written; retry unchanged.
      if (errno == EINTR) continue;
      return Error::FromErrno(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace kvd::cli
