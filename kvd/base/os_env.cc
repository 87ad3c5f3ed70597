/*
 * Connects the Env interface to the running process and its operating system, mostly by forwarding
 * to the standard library and the kvd OS functions, through one shared object that has no state of
 * its own.
 */
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "kvd/base/env.h"
#include "kvd/base/os_watch.h"
#include "kvd/base/stop_signal.h"

namespace kvd {
namespace {

class OSEnvImpl final : public Env {
 public:
  FileSystem& Files() override { return OSFileSystem(); }

  int64_t NowSeconds() override {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  }

  // Counts from an arbitrary start, so only differences between two readings mean anything.
  std::chrono::nanoseconds MonotonicTime() override { return std::chrono::steady_clock::now().time_since_epoch(); }

  // Sleeps the whole duration, a signal or not.
  void Sleep(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }

  Result<std::unique_ptr<Watch>> WatchFile(const std::string& path, const WatchOptions& options) override {
    return NewOSWatch(path, options);
  }

  // An unset variable gives nullopt, one set to nothing gives an empty string.
  std::optional<std::string> Variable(const std::string& name) const override {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  Result<std::string> WorkingDirectory() override {
    std::vector<char> buf(4096);
    // ERANGE means the path did not fit, so the buffer doubles, 4096 to 8192 and on, until it
    // does.
    for (;;) {
      if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
      if (errno != ERANGE) return Error::FromErrno(errno);
      buf.resize(buf.size() * 2);
    }
  }

  int StopSignal() override { return CaughtStopSignal(); }
};

}  // namespace

Env& OSEnv() {
  static OSEnvImpl env;
  return env;
}

}  // namespace kvd
