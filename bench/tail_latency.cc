// tail-latency: how long a record takes from its writer's write() returning to its line
// arriving on a pipe from `kvd-tail -f`. It makes a queue file in a new temporary
// directory, starts kvd-tail on it with a pipe as its standard output, appends the
// records one write() each at random intervals (a fixed seed), and prints the median, the
// 99th percentile and the largest delay in milliseconds, "0.123 0.456 7.890". The first
// record only tells that kvd-tail has caught up and waits; it is not counted.
//   tail-latency KVD_TAIL -raw|-json [RECORDS [SECONDS]]      (default 1000 over 3 s)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kvd/testing/queue_file.h"

namespace {

// A record whose line has not come this long after the last write means kvd-tail is stuck.
constexpr int stuckMs = 10000;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "tail-latency: %s\n", why.c_str());
  std::exit(1);
}

int64_t nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

void sleepUntil(int64_t ns) {
  const timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

// The number in the payload lets the reader tell that each line is the record it expects.
std::string payload(size_t n) {
  char head[32];
  const int len = std::snprintf(head, sizeof head, "latency record %06zu ", n);
  std::string s(head, static_cast<size_t>(len));
  s.resize(100, 'x');
  return s;
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die(std::string("write: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Takes the time each line arrives. A read that brings several lines gives them all its
// time: they arrived together.
class LineClock {
 public:
  LineClock(int fd, size_t lines) : fd_(fd), arrivals_(lines) {}

  // Reads until the end of the output; false when nothing came for too long.
  bool Run() {
    const bool whole = read();
    ended_.store(true, std::memory_order_release);
    return whole;
  }

  size_t Lines() const { return lines_.load(std::memory_order_acquire); }
  bool Ended() const { return ended_.load(std::memory_order_acquire); }
  const std::vector<int64_t>& Arrivals() const { return arrivals_; }
  bool OutOfOrder() const { return outOfOrder_; }

 private:
  bool read() {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, stuckMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      const int64_t at = nowNs();
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return true;
      take(std::string_view(buffer.data(), static_cast<size_t>(n)), at);
    }
  }

  void take(std::string_view bytes, int64_t at) {
    for (size_t nl; (nl = bytes.find('\n')) != std::string_view::npos; bytes.remove_prefix(nl + 1)) {
      partial_.append(bytes.substr(0, nl));
      const size_t n = lines_.load(std::memory_order_relaxed);
      if (n >= arrivals_.size() || partial_.find(payload(n).substr(0, 22)) == std::string::npos) outOfOrder_ = true;
      if (n < arrivals_.size()) arrivals_[n] = at;
      partial_.clear();
      lines_.store(n + 1, std::memory_order_release);
    }
    partial_.append(bytes);
  }

  int fd_;
  std::vector<int64_t> arrivals_;
  std::atomic<size_t> lines_{0};
  std::atomic<bool> ended_{false};
  std::string partial_;
  bool outOfOrder_ = false;
};

pid_t startTail(const char* program, const char* mode, const std::string& path, size_t records, int* out) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe");
  const std::string count = std::to_string(records);
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::dup2(fds[1], 1);
    const char* argv[] = {program, "-f", "-n", "+1", "-count", count.c_str(), mode, path.c_str(), nullptr};
    ::execv(program, const_cast<char* const*>(argv));
    std::_Exit(127);
  }
  ::close(fds[1]);
  *out = fds[0];
  return pid;
}

double ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: tail-latency KVD_TAIL -raw|-json [RECORDS [SECONDS]]\n");
    return 2;
  }
  const size_t records = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1000;
  const double seconds = argc > 4 ? std::strtod(argv[4], nullptr) : 3.0;
  if (records == 0 || !(seconds > 0)) die("RECORDS and SECONDS must be positive");

  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tail-latency.XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) die("mkdtemp");
  const std::string path = dir + "/bench.latency.records.1.log";
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND, 0644);
  if (file < 0) die("cannot create " + path);
  const int64_t now = ::time(nullptr);
  writeAll(file, kvd::testing::HeaderBlock(kvd::testing::QueueHeader{
                     .version = 1, .maxCount = 1000, .createdTime = now, .outdateTime = now + 600}));

  int out = -1;
  const pid_t tail = startTail(argv[1], argv[2], path, records + 1, &out);
  LineClock clock(out, records + 1);
  bool flowed = true;
  std::thread reader([&] { flowed = clock.Run(); });

  writeAll(file, kvd::testing::Record(payload(0)));
  for (const int64_t giveUp = nowNs() + int64_t{stuckMs} * 1000000;
       clock.Lines() == 0 && !clock.Ended() && nowNs() < giveUp;) {
    sleepUntil(nowNs() + 1000000);
  }

  // Gaps drawn evenly from 0 to twice the mean: some records close together, some apart.
  std::mt19937_64 rng(19);
  const int64_t meanGap = static_cast<int64_t>(seconds * 1e9 / static_cast<double>(records));
  std::uniform_int_distribution<int64_t> gap(0, 2 * meanGap);
  std::vector<int64_t> written(records + 1);
  int64_t next = nowNs();
  for (size_t i = 1; i <= records && clock.Lines() > 0; ++i) {
    next += gap(rng);
    sleepUntil(next);
    writeAll(file, kvd::testing::Record(payload(i)));
    written[i] = nowNs();
  }
  reader.join();
  ::close(file);
  if (!flowed) ::kill(tail, SIGKILL);
  int status = 0;
  ::waitpid(tail, &status, 0);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());

  if (!flowed || clock.Lines() != records + 1) {
    die("kvd-tail printed " + std::to_string(clock.Lines()) + " of " + std::to_string(records + 1) + " lines");
  }
  if (clock.OutOfOrder()) die("kvd-tail printed a line other than the record expected");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("kvd-tail did not end with status 0");

  // A line can come before its write() has returned to the writer: that is no delay.
  std::vector<int64_t> delays;
  for (size_t i = 1; i <= records; ++i) delays.push_back(std::max<int64_t>(0, clock.Arrivals()[i] - written[i]));
  std::sort(delays.begin(), delays.end());
  const size_t n = delays.size();
  const double median = n % 2 ? ms(delays[n / 2]) : (ms(delays[n / 2 - 1]) + ms(delays[n / 2])) / 2;
  const size_t p99 = (n * 99 + 99) / 100 - 1;
  std::printf("%.3f %.3f %.3f\n", median, ms(delays[p99]), ms(delays.back()));
  return 0;
}
