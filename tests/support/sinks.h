// Sinks for the output of a command run in-process: one that fails as a closed pipe or a
// full disk does, one that notes when each write came.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvd/base/env.h"
#include "kvd/base/error.h"
#include "kvd/cli/sink.h"

namespace kvd::testing {

// Takes `room` bytes, then fails every write with the system error `code`: a pipe whose
// reader has gone (EPIPE), a full disk.
class FailingSink final : public cli::Sink {
 public:
  FailingSink(size_t room, int code) : room_(room), code_(code) {}
  Error Write(std::string_view bytes) override {
    if (bytes.size() > room_) {
      text_.append(bytes.substr(0, room_));
      room_ = 0;
      return Error::FromErrno(code_);
    }
    room_ -= bytes.size();
    text_.append(bytes);
    return Error();
  }
  const std::string& Text() const { return text_; }
  // No more room from now on.
  void Close() { room_ = 0; }

 private:
  size_t room_;
  int code_;
  std::string text_;
};

// Everything written, with the time on the environment's monotonic clock of each write: so
// that a test can tell what a reader had seen by a given time.
class TimedSink final : public cli::Sink {
 public:
  explicit TimedSink(Env& env) : env_(env) {}
  Error Write(std::string_view bytes) override {
    writes_.emplace_back(env_.MonotonicTime(), std::string(bytes));
    return Error();
  }
  // What was written by `time`.
  std::string By(std::chrono::nanoseconds time) const {
    std::string text;
    for (const auto& [at, bytes] : writes_) {
      if (at <= time) text += bytes;
    }
    return text;
  }
  std::string Text() const { return By(std::chrono::nanoseconds::max()); }

 private:
  Env& env_;
  std::vector<std::pair<std::chrono::nanoseconds, std::string>> writes_;
};

}  // namespace kvd::testing
