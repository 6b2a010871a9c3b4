// The threads' data-call slots. See call_guard.h.
#include "driver/core/call_guard.h"

#include <chrono>
#include <new>
#include <thread>

namespace sirolo {

constinit thread_local ThreadCalls* t_calls __attribute__((tls_model("initial-exec"))) = nullptr;
std::atomic<bool> g_calls_unfenced{false};

namespace {

// Every thread's slots, newest first; entries are pushed and never removed.
std::atomic<ThreadCalls*> g_all_calls{nullptr};

// Decided before main, and before a data call can have been made without a fence: a call that
// read false notes itself with a sequentially consistent store, which is never wrong.
const bool g_prepared = [] {
  const bool ready = !kUnderThreadSanitizer && PrepareHeavyBarrier();
  g_calls_unfenced.store(ready, std::memory_order_relaxed);
  return ready;
}();

// Gives the thread's slots back when it ends.
struct SlotsOwner {
  ~SlotsOwner() {
    if (t_calls != nullptr) {
      t_calls->free.store(true, std::memory_order_release);
      t_calls = nullptr;
    }
  }
};
thread_local SlotsOwner t_owner;

}  // namespace

ThreadCalls* TakeThreadCalls() {
  (void)g_prepared;
  ThreadCalls* calls = nullptr;
  for (ThreadCalls* c = g_all_calls.load(std::memory_order_acquire); c != nullptr; c = c->next) {
    bool was_free = true;
    if (c->free.load(std::memory_order_relaxed) &&
        c->free.compare_exchange_strong(was_free, false, std::memory_order_acq_rel)) {
      calls = c;
      break;
    }
  }
  if (calls == nullptr) {
    calls = new (std::nothrow) ThreadCalls;
    if (calls == nullptr) return nullptr;
    calls->next = g_all_calls.load(std::memory_order_relaxed);
    while (!g_all_calls.compare_exchange_weak(calls->next, calls, std::memory_order_acq_rel)) {
    }
  }
  calls->depth = 0;
  t_calls = calls;
  (void)&t_owner;  // made now, so that its destructor gives the slots back
  return calls;
}

bool InsideCall(const void* port) {
  const ThreadCalls* calls = t_calls;
  if (calls == nullptr) return false;
  for (uint32_t i = 0; i < calls->depth; ++i)
    if (calls->ports[i].load(std::memory_order_relaxed) == port) return true;
  return false;
}

// The backend was withdrawn with a sequentially consistent store, and the slots are read with
// sequentially consistent loads: with calls that note themselves so too, that is the whole rule;
// with calls that store plainly, the barrier in between makes up for their missing fence. (A
// kernel that took the registration and then refuses every barrier is not provided for.)
bool WaitForCalls(const void* port, std::chrono::steady_clock::time_point give_up) {
  if (g_calls_unfenced.load(std::memory_order_relaxed)) HeavyBarrier();
  for (ThreadCalls* c = g_all_calls.load(std::memory_order_acquire); c != nullptr; c = c->next) {
    for (const std::atomic<const void*>& slot : c->ports) {
      // A data call is short (a copy and a word to the backend), or sleeps on its device for a
      // wait that the close has woken: yield a few times, then sleep.
      for (int round = 0; slot.load(std::memory_order_seq_cst) == port; ++round) {
        if (round < 64) {
          std::this_thread::yield();
        } else if (std::chrono::steady_clock::now() >= give_up) {
          return false;
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      }
    }
  }
  return true;
}

}  // namespace sirolo
