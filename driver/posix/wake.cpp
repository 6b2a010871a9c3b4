// Sleeping on a word with the kernel's futex: the wait compares and sleeps in one step, so a
// change made between the caller's last look and the sleep is never missed.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

#include "driver/core/wake.h"

namespace sirolo {
namespace {

long Futex(const std::atomic<uint32_t>& word, int op, uint32_t value, const timespec* timeout) {
  // The kernel reads the word as a plain 32-bit value; std::atomic<uint32_t> is one.
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  auto* address = const_cast<uint32_t*>(reinterpret_cast<const uint32_t*>(&word));
  return syscall(SYS_futex, address, op, value, timeout, nullptr, 0);
}

}  // namespace

void SleepWhileUnchanged(const std::atomic<uint32_t>& word, uint32_t seen, int64_t timeout_us) {
  timespec timeout{};
  timeout.tv_sec = static_cast<time_t>(timeout_us / 1'000'000);
  timeout.tv_nsec = static_cast<long>(timeout_us % 1'000'000) * 1000;
  Futex(word, FUTEX_WAIT_PRIVATE, seen, &timeout);  // woken, timed out, changed or interrupted
}

void WakeAllSleepers(const std::atomic<uint32_t>& word) {
  Futex(word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

}  // namespace sirolo
