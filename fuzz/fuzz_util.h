// Small helpers shared by the fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kvd/testing/files.h"

namespace kvd::fuzzing {

// Stops the run with a message; libFuzzer saves the input that got here.
[[noreturn]] inline void Fail(std::string_view what) {
  std::fprintf(stderr, "property violated: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// A directory of the fuzzing process's own under $TMPDIR (scripts/fuzz.sh points it at
// memory), else under /tmp. libFuzzer ends the process without running destructors, so
// the directory is never removed here: the script removes it.
inline const std::string& ScratchDir() {
  static const testing::TempDir* const dir = new testing::TempDir();
  if (dir->Path().empty()) Fail("cannot make a scratch directory");
  return dir->Path();
}

inline void WriteFile(const std::string& path, std::string_view bytes) {
  if (const Error e = testing::WriteFile(path, bytes); !e.Ok()) Fail(e.Message());
}

inline std::string ReadFile(const std::string& path) { return testing::ReadFileBytes(path); }

}  // namespace kvd::fuzzing
