// kvd-verify: says how a queue file's records end, checked through the installed library.
//   kvd-verify /abs/path/to/any-name
// Prints "<records> <end kind> <recovered records>".
#include <iostream>

#include "kvd/analysis/queue_check.h"
#include "kvd/base/env.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kvd-verify /path/to/queue-file\n";
    return 2;
  }
  kvd::CheckOptions options;
  options.now = kvd::OSEnv().NowSeconds();
  const kvd::QueueFileCheck check = kvd::CheckQueueFile(kvd::OSFileSystem(), argv[1], options);
  if (!check.openError.Ok() || !check.scan) {
    std::cerr << "kvd-verify: " << (check.openError.Ok() ? check.headerError : check.openError).Message() << "\n";
    return 1;
  }
  const kvd::ScanResult& scan = *check.scan;
  std::cout << scan.records << " " << kvd::RunEndName(scan.endKind) << " " << scan.recoveredRecords << "\n";
  return 0;
}
