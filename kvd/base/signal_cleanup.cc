#include "kvd/base/signal_cleanup.h"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstring>

namespace kvd {
namespace {

constexpr std::array<int, 3> handledSignals = {SIGINT, SIGTERM, SIGHUP};

// A handler may only look at what it can read in one step and call only what is safe in a
// signal handler: so the names are kept in fixed slots, never allocated or freed, each
// with a state that says when its name is whole.
enum class SlotState : int {
  Free,
  // Being filled or emptied: the handler leaves it alone.
  Busy,
  Live,
};

struct Slot {
  std::atomic<SlotState> state{SlotState::Free};
  char path[PATH_MAX] = {};
};
static_assert(std::atomic<SlotState>::is_always_lock_free, "the handler reads the slots' states");

std::array<Slot, 32> slots;

sigset_t handledSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : handledSignals) sigaddset(&set, sig);
  return set;
}

void removeAndDie(int sig) {
  for (Slot& slot : slots) {
    if (slot.state.load(std::memory_order_acquire) == SlotState::Live) ::unlink(slot.path);
  }
  // The signal again, now with its default action, which ends the process the way a
  // caller expects of it; it is held while the handler runs, so it strikes once let through.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
  ::raise(sig);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::_exit(128 + sig);
}

}  // namespace

void RemoveTemporaryFilesOnSignal() {
  for (const int sig : handledSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    // A process started with a signal ignored (nohup, a shell's background job) keeps it so.
    if (old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = removeAndDie;
    // One signal at a time: a second one must not cut the removals short.
    action.sa_mask = handledSet();
    ::sigaction(sig, &action, nullptr);
  }
}

SignalsHeld::SignalsHeld() {
  const sigset_t set = handledSet();
  ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

SignalsHeld::~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

bool RegisterTemporaryFile(const std::string& path) {
  if (path.empty() || path.size() >= PATH_MAX) return false;
  for (Slot& slot : slots) {
    SlotState expected = SlotState::Free;
    if (!slot.state.compare_exchange_strong(expected, SlotState::Busy, std::memory_order_acquire)) continue;
    std::memcpy(slot.path, path.c_str(), path.size() + 1);
    slot.state.store(SlotState::Live, std::memory_order_release);
    return true;
  }
  return false;
}

void ForgetTemporaryFile(const std::string& path) {
  for (Slot& slot : slots) {
    SlotState expected = SlotState::Live;
    if (slot.state.load(std::memory_order_acquire) != SlotState::Live || path != slot.path) continue;
    if (slot.state.compare_exchange_strong(expected, SlotState::Busy, std::memory_order_acquire)) {
      slot.state.store(SlotState::Free, std::memory_order_release);
      return;
    }
  }
}

}  // namespace kvd
