// Which threads are inside data calls of which port, so that a close can wait until the calls
// inside its port have left before it destroys the backend and lets go of the rings, at next to
// no cost to the calls themselves.
//
// Each thread notes the ports whose data calls it is inside in slots of its own, with plain
// stores and no read-modify-write: a close makes up for it with a process-wide barrier (every
// other thread's earlier stores visible, the host's HeavyBarrier) before it looks at the slots.
// The rule is the same as with a shared count: a call notes itself before it reads the port's
// backend, and a close withdraws the backend before it looks, so that either the call finds no
// backend or the close finds the call. Where the host has no such barrier, a call notes itself
// with a sequentially consistent store instead.
// Any thread may call these.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace sirolo {

// How deep one thread's data calls may nest in its slots (a far end's callback run inside a data
// call makes another); deeper calls count themselves in the port's own count instead.
inline constexpr uint32_t kCallDepth = 16;

// The data calls one thread is inside, outermost first: ports[0] to ports[depth - 1]. Written by
// its thread alone, read by closes. Made once per thread, and never freed: a thread that ends
// leaves its slots to the next new thread.
struct alignas(64) ThreadCalls {
  std::atomic<const void*> ports[kCallDepth] = {};
  uint32_t depth = 0;              // its thread's only
  std::atomic<bool> free{false};   // its thread has ended
  ThreadCalls* next = nullptr;     // the list of every thread's slots; set once
};

extern thread_local constinit ThreadCalls* t_calls __attribute__((tls_model("initial-exec")));
// True once closes make the host's process-wide barrier: a call then needs no fence of its own.
extern std::atomic<bool> g_calls_unfenced;

// The calling thread's slots, made or taken over at its first data call; null when none could be
// had (no memory), and the caller counts itself in the port's own count.
ThreadCalls* TakeThreadCalls();

// Notes a data call of port on the calling thread: true when noted in its slots, false when they
// are full (or none could be had) and the caller counts itself in the port's own count instead.
// The caller then reads the port's backend with a sequentially consistent load.
inline bool EnterCall(const void* port) {
  ThreadCalls* calls = t_calls;
  if (calls == nullptr && (calls = TakeThreadCalls()) == nullptr) return false;
  if (calls->depth == kCallDepth) return false;
  std::atomic<const void*>& slot = calls->ports[calls->depth++];
  if (g_calls_unfenced.load(std::memory_order_relaxed)) {
    slot.store(port, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    slot.store(port, std::memory_order_seq_cst);
  }
  return true;
}

// Ends the innermost data call that EnterCall noted; the release orders the call's use of the
// port before a close that sees it gone.
inline void LeaveCall() {
  ThreadCalls* calls = t_calls;
  calls->ports[--calls->depth].store(nullptr, std::memory_order_release);
}

// Whether the calling thread is inside a data call of port that its slots hold.
bool InsideCall(const void* port);

// Returns true once no thread's slots hold a data call of port that was there when this was
// called; the port's backend has been withdrawn already (sequentially consistent), so a call noted
// later finds none. False, at give_up, when a call is still there then (a caller that may not wait
// for ever: the call may be waiting for a lock the caller holds).
bool WaitForCalls(const void* port, std::chrono::steady_clock::time_point give_up);

// ThreadSanitizer follows neither the host's barrier nor fences: under it, calls note themselves
// with sequentially consistent stores, which it does follow.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

// The host's barrier (driver/<host>/barrier.cpp): once every other thread of the process has
// passed a full memory barrier, as if each had fenced at some point during the call. False when
// the host cannot make one; then calls note themselves with sequentially consistent stores.
bool HeavyBarrier();
// Readies HeavyBarrier for use; false when the host has none.
bool PrepareHeavyBarrier();

}  // namespace sirolo
