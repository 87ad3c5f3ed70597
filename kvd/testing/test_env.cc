#include "kvd/testing/test_env.h"

namespace kvd::testing {

TestEnv::TestEnv() : mem_(std::make_unique<MemFileSystem>()), files_(mem_.get()) {}

TestEnv::TestEnv(FileSystem& files) : files_(&files) {}

std::optional<std::string> TestEnv::Variable(const std::string& name) const {
  const auto it = variables_.find(name);
  if (it == variables_.end()) return std::nullopt;
  return it->second;
}

Result<std::string> TestEnv::WorkingDirectory() {
  if (mem_ != nullptr) return mem_->WorkingDirectory();
  return OSEnv().WorkingDirectory();
}

}  // namespace kvd::testing
