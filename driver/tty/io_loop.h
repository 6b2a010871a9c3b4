// One thread that moves the bytes of every open tty port: an epoll set holding each port's device
// and its wake-up eventfd, so that opening a port starts no thread of its own.
//
// The thread starts with the first client and ends when the last has been gone for kLinger, so
// that a port closed and opened again soon after finds it running. Clients are served one at a
// time, each from its own Service call, with the loop's mutex held: Add and Remove wait for the
// call in progress, and once Remove returns the loop never calls that client again.
#pragma once

#include <chrono>
#include <cstdint>

namespace sirolo::tty {

using LoopClock = std::chrono::steady_clock;

// What a client asks of the loop after each Service call.
struct LoopWants {
  uint32_t device_events = 0;  // EPOLLIN, EPOLLOUT to wait for on the device
  bool device = true;          // false: leave the device out (gone: it would report a hang-up
                               // for ever)
  LoopClock::time_point deadline = LoopClock::time_point::max();  // a call without events then
};

class LoopClient {
 public:
  // Runs on the loop's thread for the device's events (0 when only woken or due), woken when
  // the client's eventfd was signalled (the client reads it), or its deadline having passed.
  virtual LoopWants Service(uint32_t device_events, bool woken) = 0;

 protected:
  ~LoopClient() = default;
};

// A client's place in the loop.
struct LoopSlot {
  uint32_t index = 0;
  uint32_t generation = 0;
};

// Registers client with its device and its eventfd, waiting for what first asks, and starts the
// loop's thread if it is not running. 0, or the errno that stopped the thread or the epoll set
// from being made.
int LoopAdd(LoopClient* client, int device_fd, int wake_fd, const LoopWants& first, LoopSlot* slot);

// Unregisters the client; waits for a Service call of it in progress. Never from the loop's own
// thread.
void LoopRemove(const LoopSlot& slot);

// fork(): LoopLockForFork before it, which waits for a Service call in progress, and
// LoopUnlockAfterFork after it in the parent. In the child LoopStartOverInChild leaves the loop
// with no client and no thread, the parent's clients, epoll set and timer being the parent's
// (the child has closed its copies of their descriptors): the child's first LoopAdd starts a
// thread of its own on an epoll set of its own.
void LoopLockForFork();
void LoopUnlockAfterFork();
void LoopStartOverInChild();

}  // namespace sirolo::tty
