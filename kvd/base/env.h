// Everything a command takes from the system it runs on: files, the time, environment
// variables and the working directory. Commands reach the system only through an Env, so
// that tests can hand them one of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kvd/base/file_system.h"
#include "kvd/base/result.h"

namespace kvd {

class Env {
 public:
  virtual ~Env() = default;
  virtual FileSystem& Files() = 0;
  // Whole seconds since the Unix epoch.
  virtual int64_t NowSeconds() = 0;
  // The environment variable `name`, or nullopt when it is unset.
  virtual std::optional<std::string> Variable(const std::string& name) const = 0;
  // The working directory as the system reports it, symbolic links resolved; on failure
  // the system's error (a removed directory gives "no such file or directory").
  virtual Result<std::string> WorkingDirectory() = 0;
};

// The operating system's environment, over OSFileSystem().
Env& OSEnv();

}  // namespace kvd
