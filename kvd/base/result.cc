/*
 * Reports on stderr why a Result has no value, then aborts.
 */
#include "kvd/base/result.h"

#include <cstdio>
#include <cstdlib>

namespace kvd {

namespace result_internal {

void DieOnMissingValue(const Error& error) {
  // An Ok error comes from Result's constructor refusing it.
  const std::string& why = !error.Ok() ? error.Message() : std::string("a result made from no error");
  std::fprintf(stderr, "kvd: the value of a failed result was asked for: %s\n", why.c_str());
  std::abort();
}

}  // namespace result_internal

}  // namespace kvd
