// An environment that tests set up as they need: variables of their own (none to begin
// with), a clock that stands still, and files either in memory or on the system's file
// system.
#pragma once

#include <cassert>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kvd/base/env.h"
#include "kvd/testing/mem_file_system.h"

namespace kvd::testing {

class TestEnv final : public Env {
 public:
  // Over a MemFileSystem of its own, whose working directory is the environment's.
  TestEnv();
  // Over `files`, which must outlive it. Its working directory is the process's, which is
  // what relative paths resolve against on the operating system's file system.
  explicit TestEnv(FileSystem& files);

  // The file system of the first form.
  MemFileSystem& Mem() {
    assert(mem_ != nullptr);
    return *mem_;
  }

  FileSystem& Files() override { return *files_; }

  // 2023-11-14T22:13:20Z to begin with: the creation time of the tests' example header,
  // which the header's expiry time is then valid against.
  int64_t NowSeconds() override { return now_; }
  void SetNowSeconds(int64_t seconds) { now_ = seconds; }

  std::optional<std::string> Variable(const std::string& name) const override;
  void SetVariable(const std::string& name, const std::string& value) { variables_[name] = value; }
  void UnsetVariable(const std::string& name) { variables_.erase(name); }

  Result<std::string> WorkingDirectory() override;

 private:
  std::unique_ptr<MemFileSystem> mem_;
  FileSystem* files_;
  int64_t now_ = 1700000000;
  std::map<std::string, std::string> variables_;
};

}  // namespace kvd::testing
