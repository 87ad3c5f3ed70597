#include "kvd/base/stop_signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>

namespace kvd {
namespace {

constexpr std::array<int, 2> stopSignals = {SIGINT, SIGTERM};

// What the handler touches: set before it is installed, then only read, or written in one
// step.
std::atomic<int> caught{0};
int wakeRead = -1;
int wakeWrite = -1;
static_assert(std::atomic<int>::is_always_lock_free, "the handler writes the signal");

void note(int sig) {
  const int saved = errno;
  int none = 0;
  caught.compare_exchange_strong(none, sig);
  // The next signal takes its default action: a second Ctrl-C ends a command that is stuck.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (const int s : stopSignals) {
    struct sigaction old {};
    if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == note) ::sigaction(s, &action, nullptr);
  }
  // A full pipe is already readable, which is all that matters.
  (void)!::write(wakeWrite, "x", 1);
  errno = saved;
}

}  // namespace

void CatchStopSignals() {
  if (wakeRead >= 0) return;
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_NONBLOCK | O_CLOEXEC) != 0) return;
  wakeRead = fds[0];
  wakeWrite = fds[1];
  for (const int sig : stopSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = note;
    sigemptyset(&action.sa_mask);
    for (const int s : stopSignals) sigaddset(&action.sa_mask, s);
    // Reads and writes go on where the signal found them; only waits are to end.
    action.sa_flags = SA_RESTART;
    ::sigaction(sig, &action, nullptr);
  }
}

int CaughtStopSignal() { return caught.load(); }

int StopSignalDescriptor() { return wakeRead; }

}  // namespace kvd
