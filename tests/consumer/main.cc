// kvd-count: prints how many records a queue file holds, read through the installed library, and
// checks that its record cursor finds as many.
//   kvd-count /abs/path/src.dest.method.N.log
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <vector>

#include "kvd/base/env.h"
#include "kvd/format/queue_file.h"
#include "kvd/format/record_cursor.h"
#include "kvd/format/record_io.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kvd-count /path/to/src.dest.method.N.log\n";
    return 2;
  }
  kvd::Result<kvd::FQueue> queue = kvd::OpenFQueue(argv[1]);
  if (!queue.Ok()) {
    std::cerr << "kvd-count: " << queue.Err().Message() << "\n";
    return 1;
  }
  kvd::Result<kvd::OpenedFQueue> opened = queue.Value().OpenRead(kvd::OSFileSystem(), kvd::OSEnv().NowSeconds());
  if (!opened.Ok()) {
    std::cerr << "kvd-count: " << opened.Err().Message() << "\n";
    return 1;
  }
  kvd::File& file = *opened.Value().file;
  const kvd::Result<int64_t> dataStart = file.Seek(0, kvd::Whence::Current);
  const kvd::Result<int64_t> size = file.Size();
  if (!dataStart.Ok() || !size.Ok()) {
    std::cerr << "kvd-count: " << (dataStart.Ok() ? size.Err() : dataStart.Err()).Message() << "\n";
    return 1;
  }

  std::vector<uint8_t> prefix(static_cast<size_t>(kvd::FqueuePrefixSize));
  int64_t count = 0;
  kvd::Error stop;
  for (;;) {
    kvd::RecordRead record = kvd::ReadFqueueData(file, prefix);
    if (!record.err.Ok()) {
      stop = record.err;
      break;
    }
    ++count;
  }

  // The cursor that a follower reads through finds the same records.
  kvd::RecordCursor cursor(file, dataStart.Value(), 1, size.Value());
  kvd::RecordRef record;
  int64_t followed = 0;
  while (cursor.Next(&record) == kvd::RecordCursor::Status::Record) ++followed;
  (void)file.Close();
  if (followed != count) {
    std::cerr << "kvd-count: the record cursor found " << followed << " records, not " << count << "\n";
    return 1;
  }

  // The end of the data, or a record cut short, ends the count; anything else is a fault.
  if (!stop.Is(kvd::errEOF) && !stop.Is(kvd::errUnexpectedEOF)) {
    std::cerr << "kvd-count: " << stop.Message() << "\n";
    return 1;
  }
  std::cout << count << "\n";
  return 0;
}
