// The driver's clock and its timer operations: LowTimerSet, LowTimerCheck and the tick length.
//
// A timer lives in a TimerRecord's first 12 bytes: the deadline in microseconds as 48 bits, a
// tag naming the clock generation the timer was started on, and what the timer's last check saw
// happen: on a virtual clock the application's work count, on the host's clock the activity
// counts (driver/core/activity.h) of the port the record names in its port field (offset 16),
// through which an idle check sleeps instead of spinning, woken by that port alone.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "driver/core/activity.h"
#include "driver/core/clock.h"
#include "driver/core/port.h"
#include "sirolo.h"

namespace sirolo {
namespace {

std::atomic<uint32_t> g_generation{0};
std::atomic<int32_t> g_resolution_ms{55};

struct TimerState {
  int64_t deadline;
  uint16_t tag;
  uint32_t work;
};

constexpr int64_t kDeadlineLimit = (int64_t{1} << 46);
constexpr uint16_t kTagMark = 0xA500;

// A check on the host's clock sleeps at most this long (unless its caller says otherwise), so
// that whatever the caller polls for besides the driver's events (a time-out function, messages,
// a state the driver does not report) is still looked at a thousand times a second.
constexpr int64_t kIdleBoundUs = 1000;

uint16_t CurrentTag() { return static_cast<uint16_t>(kTagMark | (ClockGeneration() & 0xFF)); }

// The host clock's timer check of a timer for port. When nothing happened since the timer's last
// check, the check sleeps until something does, bound_us pass or the deadline comes, whichever is
// first, and then answers as a check made at that moment.
int32_t RealTimerCheck(TimerState* state, int32_t port, int64_t bound_us) {
  int64_t now = RealNow();
  if (now >= state->deadline) return 0;
  if (IdleWaitMode() != SIROLO_IDLE_BLOCK || bound_us <= 0) return 1;
  ActivityLook look;
  uint32_t seen = ActivitySeenByThread(port, &look);
  if (seen == state->work) {
    // The counts looked at, not a fresh look: activity in between must end the sleep at once.
    const int64_t timeout_us = std::min(bound_us, state->deadline - now);
    if (DriverPort* waited_on = FindPort(look.port)) {
      waited_on->Await(look, timeout_us);
    } else {
      AwaitActivity(look, timeout_us);
    }
    seen = ActivitySeenByThread(port);
    now = RealNow();
  }
  state->work = seen;
  return now < state->deadline ? 1 : 0;
}

void Store(TimerRecord* record, const TimerState& state) {
  uint64_t deadline = static_cast<uint64_t>(state.deadline) & 0xFFFF'FFFF'FFFFull;
  for (int i = 0; i < 6; ++i) record->timer_state[i] = static_cast<uint8_t>(deadline >> (8 * i));
  std::memcpy(record->timer_state + 6, &state.tag, sizeof state.tag);
  std::memcpy(record->timer_state + 8, &state.work, sizeof state.work);
}

TimerState Load(const TimerRecord* record) {
  TimerState state{};
  uint64_t deadline = 0;
  for (int i = 0; i < 6; ++i) deadline |= uint64_t{record->timer_state[i]} << (8 * i);
  if (deadline & 0x8000'0000'0000ull) deadline |= 0xFFFF'0000'0000'0000ull;  // sign-extend
  state.deadline = static_cast<int64_t>(deadline);
  std::memcpy(&state.tag, record->timer_state + 6, sizeof state.tag);
  std::memcpy(&state.work, record->timer_state + 8, sizeof state.work);
  return state;
}

}  // namespace

std::atomic<VirtualClock*> g_virtual_clock{nullptr};

int64_t RealNow() {
  static const auto epoch = std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               epoch)
      .count();
}

void InstallClock(VirtualClock* clock) {
  g_virtual_clock.store(clock, std::memory_order_release);
  g_generation.fetch_add(1, std::memory_order_acq_rel);
  NoteGlobalActivity();  // the timers of the other clock have run out: their waits end
}

int64_t ClockNow() {
  VirtualClock* clock = InstalledVirtualClock();
  return clock != nullptr ? clock->Now() : RealNow();
}

uint32_t ClockGeneration() { return g_generation.load(std::memory_order_acquire); }


}  // namespace sirolo

using namespace sirolo;

extern "C" {

SIROLO_API(int32_t) LowTimerSet(int32_t ticks, TimerRecord* record) {
  if (record == nullptr) return SIROLO_E_ARGUMENT;
  int64_t length = static_cast<int64_t>(ticks) * g_resolution_ms.load() * 1000;
  length = std::clamp(length, -kDeadlineLimit, kDeadlineLimit);
  const uint16_t tag = CurrentTag();
  VirtualClock* clock = InstalledVirtualClock();
  const uint32_t seen = clock != nullptr ? clock->WorkCount() : ActivitySeenByThread(record->port);
  const int64_t now = clock != nullptr ? clock->Now() : RealNow();
  Store(record, TimerState{now + length, tag, seen});
  return 0;
}

SIROLO_API(int32_t) LowTimerCheck(TimerRecord* record) {
  return SiroloTimerCheckBounded(record, kIdleBoundUs);
}

SIROLO_API(int32_t) SiroloTimerCheckBounded(TimerRecord* record, int64_t bound_us) {
  if (record == nullptr) return 0;
  TimerState state = Load(record);
  if (state.tag != CurrentTag()) return 0;
  VirtualClock* clock = InstalledVirtualClock();
  int32_t remaining = clock != nullptr ? clock->TimerCheck(state.deadline, &state.work)
                                       : RealTimerCheck(&state, record->port, bound_us);
  Store(record, state);
  return remaining;
}

SIROLO_API(int32_t) LowGetTimerResolution(void) { return g_resolution_ms.load(); }

SIROLO_API(int32_t) LowSetTimerResolution(int32_t milliseconds) {
  if (milliseconds < 1) return SIROLO_E_ARGUMENT;
  g_resolution_ms.store(milliseconds);
  return 0;
}

}  // extern "C"
