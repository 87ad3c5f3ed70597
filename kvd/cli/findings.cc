/*
 * Pads labels so that values share a column; a continuation line is a finding with an empty label.
 */
#include "kvd/cli/findings.h"

#include "kvd/base/str_cat.h"
#include "kvd/cli/number_text.h"

namespace kvd::cli {

void AddFinding(Printer& out, std::string_view label, std::string_view value) {
  // A 4-character label gets 7 blanks, an empty one 11; from 10 characters on, one blank remains.
  const size_t gap = label.size() < findingLabelWidth ? findingLabelWidth - label.size() + 1 : 1;
  out.Line(StrCat("  ", label, std::string(gap, ' '), value));
}

void AddFindingMore(Printer& out, std::string_view value) { AddFinding(out, "", value); }

std::string CountOf(int64_t count, std::string_view one, std::string_view many) {
  // Zero takes `many` too.
  return StrCat(GroupThousands(count), ' ', count == 1 ? one : many);
}

}  // namespace kvd::cli
