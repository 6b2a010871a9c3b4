// The signals that end a command: noted by a lock-free flag, acted on by the command.
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "tools/siro/signals.h"

namespace siro::cli {
namespace {

// Holds the first signal that arrived, 0 for none: the handler only stores it, Stopped lets waits
// see it, and EndBySignal dies of it once the command has cleaned up.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

void OnSignal(int signal) {
  int expected = 0;
  // Succeeds only from 0, so a later signal does not replace the first.
  g_signal.compare_exchange_strong(expected, signal, std::memory_order_relaxed);
}

}  // namespace

void CatchSignals() {
  struct sigaction action {};
  // Without SA_RESTART, so a blocking call can return with EINTR.
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool Stopped() {
  return g_signal.load(std::memory_order_relaxed) != 0;
}

void EndBySignal() {
  int signal = g_signal.load(std::memory_order_relaxed);
  if (signal == 0) signal = SIGTERM;
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  // A blocked signal would stay pending at raise.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
  // Reached only if raise returned.
  _exit(128 + signal);
}

}  // namespace siro::cli
