// Listing a queue file while a producer appends to it: every listing shows whole records
// only, exactly as written, and the record still being written is never an error.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "kvd/testing/files.h"
#include "kvd/testing/listing.h"
#include "kvd/testing/queue_file.h"
#include "tests/support/run_command.h"
#include "tests/support/spawn_util.h"

namespace kvd {
namespace {

using kvd::testing::ExampleHeaderBlock;
using kvd::testing::Listing;
using kvd::testing::Record;
using kvd::testing::TempDir;

// Mostly small payloads, and now and then one larger than the command's read buffer.
std::vector<std::string> appendedPayloads() {
  std::vector<std::string> payloads;
  for (size_t i = 0; i < 400; ++i) {
    const size_t filler = i % 97 == 50 ? 200000 : (i * 37) % 90;
    payloads.push_back("record " + std::to_string(i) + " " + std::string(filler, static_cast<char>('a' + i % 26)));
  }
  return payloads;
}

// Appends records to a queue file through a descriptor of its own, each in three writes
// that cut its prefix and its payload apart, as a producer may.
class Producer {
 public:
  Producer(const std::string& path, const std::vector<std::string>& payloads)
      : thread_([this, path, payloads] {
          const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
          if (fd < 0) {
            failed_ = true;
            done_ = true;
            return;
          }
          for (const std::string& payload : payloads) {
            const std::string record = Record(payload);
            const size_t half = 6 + payload.size() / 2;
            for (const auto& [from, to] : {std::pair<size_t, size_t>{0, 3}, {3, half}, {half, record.size()}}) {
              if (::write(fd, record.data() + from, to - from) != static_cast<ssize_t>(to - from)) failed_ = true;
              std::this_thread::yield();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
          ::close(fd);
          done_ = true;
        }) {}
  ~Producer() { thread_.join(); }

  bool Done() const { return done_; }
  bool Failed() const { return failed_; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

// The number of records a listing claims, from its total line.
size_t totalOf(const std::string& out) {
  const size_t at = out.rfind("Total messages: ");
  return at == std::string::npos ? 0 : std::stoul(out.substr(at + 16));
}

// Checks listings taken by `list` again and again while the producer writes, and once
// more after it has finished.
template <typename List>
void listWhileAppending(List list) {
  TempDir dir;
  const std::string path = dir.Write("s.d.m.1.log", ExampleHeaderBlock());
  const std::vector<std::string> payloads = appendedPayloads();
  int runs = 0;
  {
    Producer producer(path, payloads);
    bool last = false;
    while (!last) {
      last = producer.Done();
      const auto [status, out, err] = list(path, runs++);
      ASSERT_EQ(status, 0) << err;
      ASSERT_EQ(err, "");
      const size_t n = totalOf(out);
      ASSERT_LE(n, payloads.size());
      Listing expected;  // with -header=false and -pretty=false
      for (size_t i = 0; i < n; ++i) expected.Add(payloads[i]);
      ASSERT_EQ(out, expected.Text()) << "run " << runs;
      if (last) {
        EXPECT_EQ(n, payloads.size());
      }
    }
    EXPECT_FALSE(producer.Failed());
  }
  EXPECT_GT(runs, 1);
}

TEST(LiveQueueTest, ListingsInProcessShowWholeRecords) {
  const dump::IOSizes sizes[] = {dump::IOSizes(), {7, 0}, {0, 0}};
  testing::TestEnv env = testing::DiskEnv();
  listWhileAppending([&sizes, &env](const std::string& path, int run) {
    const testing::Outcome o = testing::RunKvdDump({"-file", path, "-header=false", "-pretty=false"}, env,
                                                   sizes[static_cast<size_t>(run) % std::size(sizes)]);
    return std::tuple{o.status, o.out, o.err};
  });
}

TEST(LiveQueueTest, ListingsByTheBinaryShowWholeRecords) {
  TempDir scratch;
  listWhileAppending([&scratch](const std::string& path, int) {
    const testing::ChildOutcome o =
        testing::RunKvdDumpBinary({"-file", path, "-header=false", "-pretty=false"}, {}, scratch.Path());
    return std::tuple{o.status, o.out, o.err};
  });
}

}  // namespace
}  // namespace kvd
