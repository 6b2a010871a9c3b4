// The driver's clock (real or virtual), the simulation's event queue and the timer operations.
#include "driver/sim/simulation.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <queue>
#include <thread>
#include <vector>

#include "sirolo.h"

namespace sirolo::sim {
namespace {

struct Event {
  int64_t at;
  uint64_t seq;
  std::function<void()> fn;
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

  void Schedule(int64_t at, std::function<void()> fn) {
    Lock lock(mutex_);
    events_.push(Event{at, next_seq_++, std::move(fn)});
    if (!virtual_.load()) {
      if (!worker_.joinable()) worker_ = std::thread([this] { Run(); });
      wake_.notify_all();
    }
  }

  int32_t TimerCheck(int64_t deadline) {
    Lock lock(mutex_);
    int64_t now = virtual_now_.load();
    if (now >= deadline) return 0;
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
    while (!events_.empty() && events_.top().at <= target) RunNext(&lock);
    if (virtual_now_.load() < target) virtual_now_.store(target);
    return 0;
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
  bool stopping_ = false;
  std::thread worker_;
};

Simulation& Sim() {
  // Built on first use; destroyed at exit, which stops and joins the simulation thread.
  static Simulation simulation;
  return simulation;
}

std::atomic<int32_t> g_resolution_ms{55};

constexpr uint32_t kTimerTag = 0x51A00000u;

}  // namespace

Lock Locked() { return Lock(Sim().mutex()); }
int64_t Now() { return Sim().Now(); }
bool IsVirtual() { return Sim().IsVirtual(); }
void Schedule(int64_t at, std::function<void()> fn) { Sim().Schedule(at, std::move(fn)); }
int32_t VirtualTimerCheck(int64_t deadline) { return Sim().TimerCheck(deadline); }
uint32_t ClockGeneration() { return Sim().Generation(); }

}  // namespace sirolo::sim

using namespace sirolo;

extern "C" {

SIROLO_API(int32_t) LowTimerSet(int32_t ticks, TimerRecord* record) {
  if (record == nullptr) return SIROLO_E_ARGUMENT;
  int64_t length = static_cast<int64_t>(ticks) * sim::g_resolution_ms.load() * 1000;
  int64_t deadline = sim::Now() + length;
  uint32_t tag = sim::kTimerTag | (sim::ClockGeneration() & 0xFFFFu);
  std::memcpy(record->timer_state, &deadline, sizeof deadline);
  std::memcpy(record->timer_state + sizeof deadline, &tag, sizeof tag);
  return 0;
}

SIROLO_API(int32_t) LowTimerCheck(TimerRecord* record) {
  if (record == nullptr) return 0;
  int64_t deadline = 0;
  uint32_t tag = 0;
  std::memcpy(&deadline, record->timer_state, sizeof deadline);
  std::memcpy(&tag, record->timer_state + sizeof deadline, sizeof tag);
  if (tag != (sim::kTimerTag | (sim::ClockGeneration() & 0xFFFFu))) return 0;
  if (sim::IsVirtual()) return sim::VirtualTimerCheck(deadline);
  return sim::Now() < deadline ? 1 : 0;
}

SIROLO_API(int32_t) LowGetTimerResolution(void) { return sim::g_resolution_ms.load(); }

SIROLO_API(int32_t) LowSetTimerResolution(int32_t milliseconds) {
  if (milliseconds < 1) return SIROLO_E_ARGUMENT;
  sim::g_resolution_ms.store(milliseconds);
  return 0;
}

SIROLO_API(int32_t) SiroloClockSetVirtual(int32_t on) {
  sim::Sim().SetVirtual(on != 0);
  return 0;
}

SIROLO_API(int32_t) SiroloClockIsVirtual(void) { return sim::IsVirtual() ? 1 : 0; }

SIROLO_API(int64_t) SiroloClockNow(void) { return sim::Now(); }

SIROLO_API(int32_t) SiroloClockAdvance(int64_t microseconds) {
  return sim::Sim().Advance(microseconds);
}

}  // extern "C"
