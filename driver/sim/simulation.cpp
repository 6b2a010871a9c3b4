// The simulation's clock and event queue: the virtual clock that the driver core reads when a
// test switches to it, and the events of every simulated line on either clock.
#include "driver/sim/simulation.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <new>
#include <queue>
#include <thread>
#include <vector>

#include "driver/core/clock.h"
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

class Simulation final : public VirtualClock {
 public:
  ~Simulation() override {
    if (InstalledVirtualClock() == this) InstallClock(nullptr);
    // At the end of a Windows process the thread is gone already, perhaps holding the lock.
    if (host::OtherThreadsEnded()) {
      if (worker_.joinable()) worker_.detach();
      return;
    }
    {
      Lock lock(mutex_);
      stopping_ = true;
    }
    wake_->notify_all();
    if (worker_.joinable()) worker_.join();
  }

  std::recursive_mutex& mutex() { return mutex_; }

  int64_t Now() override { return virtual_.load() ? virtual_now_.load() : RealNow(); }
  bool IsVirtual() const { return virtual_.load(); }
  uint32_t WorkCount() override { return work_.load(std::memory_order_relaxed); }
  void NoteWork() override { work_.fetch_add(1, std::memory_order_relaxed); }

  void Schedule(int64_t at, std::function<void()> fn, std::function<bool()> alive) {
    Lock lock(mutex_);
    events_.push(Event{at, next_seq_++, std::move(fn), std::move(alive)});
    if (!virtual_.load()) {
      if (!worker_.joinable()) worker_ = std::thread([this] { Run(); });
      wake_->notify_all();
    }
  }

  int32_t TimerCheck(int64_t deadline, uint32_t* work_seen) override {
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
      InstallClock(on ? this : nullptr);
      return;
    }
    int64_t from = Now();
    int64_t to = on ? 0 : RealNow();
    Rebase(from, to);
    virtual_now_.store(0);
    virtual_.store(on);
    InstallClock(on ? this : nullptr);
    if (!on && !events_.empty()) {
      if (!worker_.joinable()) worker_ = std::thread([this] { Run(); });
      wake_->notify_all();
    }
  }

  // fork(): the mutex is held across it, so that no event is running in the child. What the
  // child's start needs is allocated here, before the fork: a child of a process with threads
  // must not allocate (another thread may have held the allocator's lock at the fork, and the
  // child would wait for it for ever).
  void LockForFork() {
    mutex_.lock();
    if (spare_wake_ == nullptr) spare_wake_ = std::make_unique<std::condition_variable_any>();
    std::vector<std::condition_variable_any*>& leftovers = ParentsLeftovers();
    leftovers.reserve(leftovers.size() + 1);
  }
  void UnlockAfterFork() { mutex_.unlock(); }
  // The simulation thread is the parent's: the child has none until it schedules on the real
  // clock. What the parent's thread held stays held in the child for ever, so the child takes a
  // fresh condition variable (the parent's may count waiters that are gone) and a fresh mutex in
  // place of the one the fork's preparation locked. The events stay: those of the parent's
  // lines are dropped as their lines are abandoned (AbandonLinesInChild). Nothing is allocated
  // or released here.
  void StartOverInChild() {
    new (&worker_) std::thread();  // the parent's thread is not there to be joined or detached
    ParentsLeftovers().push_back(wake_.release());  // never destroyed: its waiters are gone
    wake_ = std::move(spare_wake_);
    new (&mutex_) std::recursive_mutex();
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
        wake_->wait(lock);
        continue;
      }
      int64_t due = events_.top().at;
      int64_t now = RealNow();
      if (due <= now) {
        RunNext(&lock);
        continue;
      }
      wake_->wait_for(lock, std::chrono::microseconds(due - now));
    }
  }

  // What a forked child keeps of the parent's simulation thread and never touches again.
  static std::vector<std::condition_variable_any*>& ParentsLeftovers() {
    static auto* const leftovers = new std::vector<std::condition_variable_any*>;
    return *leftovers;
  }

  std::recursive_mutex mutex_;
  std::unique_ptr<std::condition_variable_any> wake_ =
      std::make_unique<std::condition_variable_any>();
  // The condition variable a child made by the next fork starts with (see LockForFork).
  std::unique_ptr<std::condition_variable_any> spare_wake_;
  std::priority_queue<Event, std::vector<Event>, Later> events_;
  uint64_t next_seq_ = 0;
  std::atomic<bool> virtual_{false};
  std::atomic<int64_t> virtual_now_{0};
  std::atomic<uint32_t> work_{0};
  bool stopping_ = false;
  std::thread worker_;
};

Simulation& Sim() {
  // Built on first use; destroyed at exit, which stops and joins the simulation thread (where
  // the host has not ended it already).
  static Simulation simulation;
  return simulation;
}

}  // namespace

Lock Locked() { return Lock(Sim().mutex()); }
int64_t Now() { return Sim().Now(); }
bool IsVirtual() { return Sim().IsVirtual(); }
void Schedule(int64_t at, std::function<void()> fn, std::function<bool()> alive) {
  Sim().Schedule(at, std::move(fn), std::move(alive));
}
bool RunUntil(int64_t deadline, const std::function<bool()>& done) {
  return Sim().RunUntil(deadline, done);
}

void LockForFork() { Sim().LockForFork(); }
void UnlockAfterFork() { Sim().UnlockAfterFork(); }
void StartOverInChild() { Sim().StartOverInChild(); }

}  // namespace sirolo::sim

using namespace sirolo;

extern "C" {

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
