// The activity counts, per port and driver-wide, and the idle wait setting.
#include "driver/core/activity.h"

#include <atomic>
#include <mutex>

#include "driver/core/wake.h"
#include "sirolo.h"

namespace sirolo {
namespace {

// One count that sleepers wait on, with the number of threads that may be asleep on it and the
// hooked sleeper, if any. The count and the sleepers' bookkeeping are on cache lines of their
// own, so that a producer's adds and the sleepers' own writes do not share one.
struct alignas(64) Channel {
  std::atomic<uint32_t> count{0};
  alignas(64) std::atomic<int32_t> sleepers{0};
  std::mutex hook_mutex;
  ActivityHook* hook = nullptr;  // under hook_mutex
};

// A channel per port, then the driver-wide one, which no-port timers sleep on.
Channel g_channels[SIROLO_MAX_PORTS + 1];
Channel& g_global = g_channels[SIROLO_MAX_PORTS];

std::atomic<int32_t> g_idle_mode{SIROLO_IDLE_BLOCK};
bool IsPort(int32_t port) { return port >= 0 && port < SIROLO_MAX_PORTS; }

Channel& ChannelOf(int32_t port) { return IsPort(port) ? g_channels[port] : g_global; }

// Wakes the channel's sleepers; its count has moved already.
void WakeChannel(Channel& channel) {
  WakeAllSleepers(channel.count);
  std::lock_guard lock(channel.hook_mutex);
  if (channel.hook != nullptr) channel.hook->Wake();
}

// Whether the counts still stand where look saw them.
bool Unchanged(const ActivityLook& look) {
  if (g_global.count.load(std::memory_order_seq_cst) != look.global_count) return false;
  return !IsPort(look.port) ||
         g_channels[look.port].count.load(std::memory_order_seq_cst) == look.port_count;
}

}  // namespace

constinit thread_local uint32_t t_thread_work __attribute__((tls_model("initial-exec"))) = 0;

// The add and the sleepers' count are both sequentially consistent, as is a sleeper's count and
// its look at the counts: either the sleeper sees the new count (and does not sleep, or the
// kernel finds the word changed), or this sees the sleeper and wakes it.
void NoteActivity(int32_t port) {
  Channel& channel = ChannelOf(port);
  channel.count.fetch_add(1, std::memory_order_seq_cst);
  if (channel.sleepers.load(std::memory_order_seq_cst) != 0) WakeChannel(channel);
}

// The driver-wide count first: a sleeper that registers after a port's look below sees it moved.
void NoteGlobalActivity() {
  g_global.count.fetch_add(1, std::memory_order_seq_cst);
  for (Channel& channel : g_channels) {
    if (channel.sleepers.load(std::memory_order_seq_cst) == 0) continue;
    if (&channel != &g_global) channel.count.fetch_add(1, std::memory_order_seq_cst);
    WakeChannel(channel);
  }
}

void AwaitActivity(const ActivityLook& look, int64_t timeout_us) {
  if (timeout_us <= 0) return;
  Channel& channel = ChannelOf(look.port);
  const uint32_t seen = IsPort(look.port) ? look.port_count : look.global_count;
  channel.sleepers.fetch_add(1, std::memory_order_seq_cst);
  if (Unchanged(look)) SleepWhileUnchanged(channel.count, seen, timeout_us);
  channel.sleepers.fetch_sub(1, std::memory_order_seq_cst);
}

bool BeginHookedSleep(const ActivityLook& look, ActivityHook* hook) {
  if (!IsPort(look.port)) return false;
  Channel& channel = g_channels[look.port];
  {
    std::lock_guard lock(channel.hook_mutex);
    if (channel.hook != nullptr) return false;
    channel.hook = hook;
  }
  channel.sleepers.fetch_add(1, std::memory_order_seq_cst);
  if (Unchanged(look)) return true;
  EndHookedSleep(look);
  return false;
}

void EndHookedSleep(const ActivityLook& look) {
  Channel& channel = g_channels[look.port];
  channel.sleepers.fetch_sub(1, std::memory_order_seq_cst);
  std::lock_guard lock(channel.hook_mutex);
  channel.hook = nullptr;
}

int32_t IdleWaitMode() { return g_idle_mode.load(std::memory_order_relaxed); }

// A sum: for the counts to change and the sum not, they would have to move by 2^32 together.
uint32_t ActivitySeenByThread(int32_t port, ActivityLook* look) {
  ActivityLook now;
  now.port = IsPort(port) ? port : kNoActivityPort;
  now.global_count = g_global.count.load(std::memory_order_seq_cst);
  if (IsPort(port)) now.port_count = g_channels[port].count.load(std::memory_order_seq_cst);
  if (look != nullptr) *look = now;
  return now.port_count + now.global_count + t_thread_work;
}

}  // namespace sirolo

extern "C" {

SIROLO_API(int32_t) SiroloSetIdleWait(int32_t mode) {
  if (mode != SIROLO_IDLE_BLOCK && mode != SIROLO_IDLE_SPIN) return SIROLO_E_ARGUMENT;
  sirolo::g_idle_mode.store(mode, std::memory_order_relaxed);
  return 0;
}

SIROLO_API(void) SiroloWakeWaiters(void) { sirolo::NoteGlobalActivity(); }

}  // extern "C"
