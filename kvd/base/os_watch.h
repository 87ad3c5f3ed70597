// The operating system's watch on a file by name: the kernel's file notifications, and
// polling where they cannot be had. OSEnv hands these out.
#pragma once

#include <memory>
#include <string>

#include "kvd/base/env.h"
#include "kvd/base/result.h"

namespace kvd {

// Watches `path` and its directory; fails when the directory cannot be looked at.
Result<std::unique_ptr<Watch>> NewOSWatch(const std::string& path, const WatchOptions& options);

}  // namespace kvd
