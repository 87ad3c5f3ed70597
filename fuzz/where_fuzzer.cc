// The -where expression: the input's first line is parsed, whatever it holds, and the rest
// is a payload. A refused expression is a usage error that names a column; an accepted one
// is tried on that payload and on a few fixed ones, which must neither crash nor run away.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "kvd/matcher/where.h"

namespace {

using kvd::fuzzing::Fail;

constexpr std::string_view payloads[] = {
    R"({"order_id":"ORD-7F3A2","items":[{"sku":"A1","n":2},{"sku":"B\u00e9"}],"n":9007199254740993,)"
    R"("customer":{"name":"x","key with space":null},"a":{"b\"c":[true,false,1.5e3]},"a":0})",
    R"([[[]],{},"",0,-0.0,1e-400,"\ud800"])",
    "\xEF\xBB\xBF {\"\xFF\":\"\xFF\",\"\":{\"\":[{}]}}",
    R"({"broken":)",
    "\"just a string\"",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view text = input.substr(0, newline);
  const std::string_view payload = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  const kvd::Result<kvd::matcher::WhereExpr> expr = kvd::matcher::ParseWhere(text);
  if (!expr.Ok()) {
    if (expr.Err().Category() != kvd::ErrorCategory::Usage) Fail("a refused expression is not a usage error");
    if (!expr.Err().Message().starts_with("malformed expression")) Fail("a refusal that does not say so");
    return 0;
  }
  if (expr.Value().path.size() > kvd::matcher::maxWhereSteps) Fail("a path deeper than allowed");
  const kvd::matcher::RegexTest regex = [](std::string_view pattern, std::string_view value) {
    return value.find(pattern) != std::string_view::npos;
  };
  for (const std::string_view p : payloads) (void)kvd::matcher::Matches(expr.Value(), p, regex);
  (void)kvd::matcher::Matches(expr.Value(), payload, regex);
  return 0;
}
