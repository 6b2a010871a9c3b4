// The driver's clock (real or virtual), the simulation's event queue and the timer operations.
#include "driver/sim/simulation.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <queue>
#include <thread>
#include <vector>

#include "driver/core/activity.h"
#include "driver/core/host.h"
#include "sirolo.h"

namespace sirolo::sim {
namespace {

struct Event {
  int64_t at;
  uint64_t seq;
  std::function<void()> fn;
  std::function<bool()> alive;

  bool Dead() const { return alive && !alive(); }
};

struct Later {
  bool operator()(const Event& a, const Event& b) const {
    return a.at != b.at ? a.at > b.at : a.seq > b.seq;
  }
};

int64_t RealNow() {
  static const auto epoch = std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               epoch)
      .count();
}

class Simulation {
 public:
  ~Simulation() {
    // At the end of a Windows process the thread is gone already, perhaps holding the lock.
    if (host::OtherThreadsEnded()) {
      if (worker_.joinable()) worker_.detach();
      return;
    }
    {
      Lock lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  std::recursive_mutex& mutex() { return mutex_; }

  int64_t Now() const { return virtual_.load() ? virtual_now_.load() : RealNow(); }
  bool IsVirtual() const { return virtual_.load(); }
  uint32_t Generation() const { return generation_.load(); }

  void Schedule(int64_t at, std::function<void()> fn, std::function<bool()> alive) {
    Lock lock(mutex_);
    events_.push(Event{at, next_seq_++, std::move(fn), std::move(alive)});
    if (!virtual_.load()) {
      if (!worker_.joinable()) worker_ = std::thread([this] { Run(); });
      wake_.notify_all();
    }
  }

  int32_t TimerCheck(int64_t deadline, uint32_t* work_seen) {
    Lock lock(mutex_);
    int64_t now = virtual_now_.load();
    if (now >= deadline) return 0;
    uint32_t work = work_.load(std::memory_order_relaxed);
    if (work != *work_seen) {
      *work_seen = work;
      return 1;
    }
    DropDead();
    if (!events_.empty() && events_.top().at < deadline) {
      RunNext(&lock);
      return 1;
    }
    virtual_now_.store(deadline);
    return 0;
  }

  int32_t Advance(int64_t microseconds) {
    Lock lock(mutex_);
    if (!virtual_.load()) return SIROLO_E_NOT_SIMULATED;
    int64_t target = virtual_now_.load() + (microseconds > 0 ? microseconds : 0);
    for (DropDead(); !events_.empty() && events_.top().at <= target; DropDead()) RunNext(&lock);
    if (virtual_now_.load() < target) virtual_now_.store(target);
    return 0;
  }

  bool RunUntil(int64_t deadline, const std::function<bool()>& done) {
    Lock lock(mutex_);
    for (DropDead(); !done(); DropDead()) {
      if (events_.empty() || events_.top().at > deadline) {
        if (virtual_now_.load() < deadline) virtual_now_.store(deadline);
        return false;
      }
      RunNext(&lock);
    }
    return true;
  }

  void SetVirtual(bool on) {
    Lock lock(mutex_);
    if (on == virtual_.load()) {
      if (on) Rebase(virtual_now_.load(), 0);
      if (on) virtual_now_.store(0);
      generation_.fetch_add(1);
      return;
    }
    int64_t from = Now();
    int64_t to = on ? 0 : RealNow();
    Rebase(from, to);
    virtual_now_.store(0);
    virtual_.store(on);
    generation_.fetch_add(1);
    if (!on && !events_.empty()) {
      if (!worker_.joinable()) worker_ = std::thread([this] { Run(); });
      wake_.notify_all();
    }
  }

 private:
  // Keeps every pending event at its distance from now across a change of clock.
  void Rebase(int64_t from, int64_t to) {
    std::vector<Event> pending;
    while (!events_.empty()) {
      pending.push_back(events_.top());
      events_.pop();
    }
    for (Event& e : pending) {
      int64_t distance = e.at - from;
      e.at = to + (distance > 0 ? distance : 0);
      events_.push(std::move(e));
    }
  }

  void DropDead() {
    while (!events_.empty() && events_.top().Dead()) events_.pop();
  }

  // Pops the earliest event, moves the virtual clock to it and runs it.
  void RunNext(Lock* lock) {
    Event e = events_.top();
    events_.pop();
    if (virtual_.load() && e.at > virtual_now_.load()) virtual_now_.store(e.at);
    (void)lock;
    e.fn();
  }

  // The simulation thread: runs real-clock events when they are due.
  void Run() {
    Lock lock(mutex_);
    while (!stopping_) {
      DropDead();
      if (virtual_.load() || events_.empty()) {
        wake_.wait(lock);
        continue;
      }
      int64_t due = events_.top().at;
      int64_t now = RealNow();
      if (due <= now) {
        RunNext(&lock);
        continue;
      }
      wake_.wait_for(lock, std::chrono::microseconds(due - now));
    }
  }

  std::recursive_mutex mutex_;
  std::condition_variable_any wake_;
  std::priority_queue<Event, std::vector<Event>, Later> events_;
  uint64_t next_seq_ = 0;
  std::atomic<bool> virtual_{false};
  std::atomic<int64_t> virtual_now_{0};
  std::atomic<uint32_t> generation_{0};

 public:
  std::atomic<uint32_t> work_{0};

 private:
  bool stopping_ = false;
  std::thread worker_;
};

Simulation& Sim() {
  // Built on first use; destroyed at exit, which stops and joins the simulation thread (where
  // the host has not ended it already).
  static Simulation simulation;
  return simulation;
}

std::atomic<int32_t> g_resolution_ms{55};

// The driver's state in a TimerRecord's first 12 bytes: the deadline in microseconds as 48 bits,
// a tag naming the clock generation the timer was started on, and what the timer's last check saw
// happen: on the virtual clock the application's work count, on the real clock the activity count
// (driver/core/activity.h).
struct TimerState {
  int64_t deadline;
  uint16_t tag;
  uint32_t work;
};

constexpr int64_t kDeadlineLimit = (int64_t{1} << 46);
constexpr uint16_t kTagMark = 0xA500;

// A check on the real clock sleeps at most this long (unless its caller says otherwise), so that
// whatever the caller polls for besides the driver's events (a time-out function, messages, a
// state the driver does not report) is still looked at a thousand times a second.
constexpr int64_t kIdleBoundUs = 1000;

uint16_t CurrentTag() { return static_cast<uint16_t>(kTagMark | (Sim().Generation() & 0xFF)); }

// The real clock's timer check. When nothing happened since the timer's last check, the check
// sleeps until something does, bound_us pass or the deadline comes, whichever is first, and then
// answers as a check made at that moment.
int32_t RealTimerCheck(TimerState* state, int64_t bound_us) {
  int64_t now = RealNow();
  if (now >= state->deadline) return 0;
  if (IdleWaitMode() != SIROLO_IDLE_BLOCK || bound_us <= 0) return 1;
  uint32_t count = 0;
  uint32_t seen = ActivitySeenByThread(&count);
  if (seen == state->work) {
    // The count looked at, not a fresh look: activity in between must end the sleep at once.
    AwaitActivity(count, std::min(bound_us, state->deadline - now));
    seen = ActivitySeenByThread();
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

Lock Locked() { return Lock(Sim().mutex()); }
int64_t Now() { return Sim().Now(); }
bool IsVirtual() { return Sim().IsVirtual(); }
void Schedule(int64_t at, std::function<void()> fn, std::function<bool()> alive) {
  Sim().Schedule(at, std::move(fn), std::move(alive));
}
int32_t VirtualTimerCheck(int64_t deadline, uint32_t* work_seen) {
  return Sim().TimerCheck(deadline, work_seen);
}
bool RunUntil(int64_t deadline, const std::function<bool()>& done) {
  return Sim().RunUntil(deadline, done);
}
// Only the virtual clock asks for the count, so the real clock's data paths leave it alone.
void NoteWork() {
  Simulation& sim = Sim();
  if (sim.IsVirtual()) sim.work_.fetch_add(1, std::memory_order_relaxed);
}
uint32_t ClockGeneration() { return Sim().Generation(); }

}  // namespace sirolo::sim

using namespace sirolo;

extern "C" {

SIROLO_API(int32_t) LowTimerSet(int32_t ticks, TimerRecord* record) {
  if (record == nullptr) return SIROLO_E_ARGUMENT;
  int64_t length = static_cast<int64_t>(ticks) * sim::g_resolution_ms.load() * 1000;
  length = std::clamp(length, -sim::kDeadlineLimit, sim::kDeadlineLimit);
  const uint32_t seen = sim::IsVirtual() ? sim::Sim().work_.load(std::memory_order_relaxed)
                                         : sirolo::ActivitySeenByThread();
  sim::TimerState state{sim::Now() + length, sim::CurrentTag(), seen};
  sim::Store(record, state);
  return 0;
}

SIROLO_API(int32_t) LowTimerCheck(TimerRecord* record) {
  return SiroloTimerCheckBounded(record, sim::kIdleBoundUs);
}

SIROLO_API(int32_t) SiroloTimerCheckBounded(TimerRecord* record, int64_t bound_us) {
  if (record == nullptr) return 0;
  sim::TimerState state = sim::Load(record);
  if (state.tag != sim::CurrentTag()) return 0;
  int32_t remaining = sim::IsVirtual() ? sim::VirtualTimerCheck(state.deadline, &state.work)
                                       : sim::RealTimerCheck(&state, bound_us);
  sim::Store(record, state);
  return remaining;
}

SIROLO_API(int32_t) LowGetTimerResolution(void) { return sim::g_resolution_ms.load(); }

SIROLO_API(int32_t) LowSetTimerResolution(int32_t milliseconds) {
  if (milliseconds < 1) return SIROLO_E_ARGUMENT;
  sim::g_resolution_ms.store(milliseconds);
  return 0;
}

SIROLO_API(int32_t) SiroloClockSetVirtual(int32_t on) {
  sim::Sim().SetVirtual(on != 0);
  sirolo::NoteActivity();  // the timers of the other clock have run out: their waits end
  return 0;
}

SIROLO_API(int32_t) SiroloClockIsVirtual(void) { return sim::IsVirtual() ? 1 : 0; }

SIROLO_API(int64_t) SiroloClockNow(void) { return sim::Now(); }

SIROLO_API(int32_t) SiroloClockAdvance(int64_t microseconds) {
  return sim::Sim().Advance(microseconds);
}

}  // extern "C"
