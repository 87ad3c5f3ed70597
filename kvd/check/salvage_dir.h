// The directory that repaired copies go into.
#pragma once

#include <string>
#include <vector>

#include "kvd/base/env.h"
#include "kvd/base/error.h"
#include "kvd/check/inputs.h"

namespace kvd::check {

// Makes sure `dir` (absolute) is a directory, creating it when it does not exist, and that
// it is not the directory of any input, under the input's name or the real path behind its
// symbolic links: a copy must never land where it could replace or be taken for the file
// it repairs, or where the queue's writer and consumer live.
Error PrepareSalvageDirectory(const std::string& dir, const std::vector<Input>& inputs, Env& env);

}  // namespace kvd::check
