// Where the commands write: standard output and standard error in the programs,
// strings in tests.
#pragma once

#include <string>
#include <string_view>

#include "kvd/base/error.h"

namespace kvd::cli {

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes all of `bytes` or reports why not.
  virtual Error Write(std::string_view bytes) = 0;
};

// Writes straight to a file descriptor, with no buffering of its own.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Error Write(std::string_view bytes) override;

 private:
  int fd_;
};

// Collects everything written, for tests.
class StringSink final : public Sink {
 public:
  Error Write(std::string_view bytes) override {
    data_.append(bytes);
    return Error();
  }
  const std::string& Text() const { return data_; }

 private:
  std::string data_;
};

}  // namespace kvd::cli
