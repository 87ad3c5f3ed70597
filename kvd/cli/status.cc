/*
 * Turns an error's category into an exit status and lists which command ends with which status;
 * StatusOf never consults the table, so the two must be kept in step by hand.
 */
#include "kvd/cli/status.h"

namespace kvd::cli {
namespace {

constexpr ExitStatus table[] = {
    {statusOK, true, true, true},
    // Only kvd-check judges a file's tail.
    {statusTail, true, false, false},
    {statusUsage, true, true, true},
    {statusPosition, true, true, true},
    {statusFile, true, true, true},
    {StatusOfSignal(0), true, true, true},
};

}  // namespace

int StatusOf(const Error& err) {
  // Gives only 0, 2 or 4; without a default label, an unlisted category also ends as statusFile.
  switch (err.Category()) {
    case ErrorCategory::None:
      return statusOK;
    case ErrorCategory::Usage:
      return statusUsage;
    case ErrorCategory::Data:
    case ErrorCategory::System:
    case ErrorCategory::NotFound:
      break;
  }
  return statusFile;
}

// The span views static storage, so it never dangles.
std::span<const ExitStatus> ExitStatuses() { return table; }

}  // namespace kvd::cli
