// The activity count and the idle wait setting.
#include "driver/core/activity.h"

#include <atomic>

#include "driver/core/wake.h"
#include "sirolo.h"

namespace sirolo {
namespace {

// The count and the number of threads that may be asleep on it, each on a cache line of its own
// so that the producers' adds and the sleepers' own bookkeeping do not share one.
struct alignas(64) Activity {
  std::atomic<uint32_t> count{0};
  alignas(64) std::atomic<int32_t> sleepers{0};
};

Activity g_activity;
std::atomic<int32_t> g_idle_mode{SIROLO_IDLE_BLOCK};
thread_local uint32_t t_work __attribute__((tls_model("initial-exec"))) = 0;

}  // namespace

uint32_t ActivityNow() { return g_activity.count.load(std::memory_order_seq_cst); }

// The add and the sleepers' count are both sequentially consistent, as is a sleeper's count and
// its look at the word: either the sleeper sees the new count (and does not sleep, or the kernel
// finds the word changed), or this sees the sleeper and wakes it.
void NoteActivity() {
  g_activity.count.fetch_add(1, std::memory_order_seq_cst);
  if (g_activity.sleepers.load(std::memory_order_seq_cst) != 0) WakeAllSleepers(g_activity.count);
}

void AwaitActivity(uint32_t seen, int64_t timeout_us) {
  if (timeout_us <= 0) return;
  g_activity.sleepers.fetch_add(1, std::memory_order_seq_cst);
  if (g_activity.count.load(std::memory_order_seq_cst) == seen)
    SleepWhileUnchanged(g_activity.count, seen, timeout_us);
  g_activity.sleepers.fetch_sub(1, std::memory_order_seq_cst);
}

int32_t IdleWaitMode() { return g_idle_mode.load(std::memory_order_relaxed); }

void NoteThreadWork() { ++t_work; }

// A sum: for the two to change and the sum not, one of them would have to move by 2^32.
uint32_t ActivitySeenByThread(uint32_t* count) {
  const uint32_t now = ActivityNow();
  if (count != nullptr) *count = now;
  return now + t_work;
}

}  // namespace sirolo

extern "C" {

SIROLO_API(int32_t) SiroloSetIdleWait(int32_t mode) {
  if (mode != SIROLO_IDLE_BLOCK && mode != SIROLO_IDLE_SPIN) return SIROLO_E_ARGUMENT;
  sirolo::g_idle_mode.store(mode, std::memory_order_relaxed);
  return 0;
}

SIROLO_API(void) SiroloWakeWaiters(void) { sirolo::NoteActivity(); }

}  // extern "C"
