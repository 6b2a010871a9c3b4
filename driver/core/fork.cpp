// The port table in a child made by fork(). See fork.h.
#include "driver/core/fork.h"

#include <new>

#include "driver/core/clock.h"
#include "driver/core/port.h"
#include "sirolo.h"

namespace sirolo {

void DriverPort::AfterForkInChild() {
  // A lock another thread of the parent held stays held in the child for ever; a call that was
  // inside the port then never leaves it. What they guarded is the parent's port, or a port that
  // is not open, which the next opening sets up afresh.
  new (&control_) std::mutex();
  calls_inside_.store(0, std::memory_order_relaxed);
  // Opening or closing at the fork counts as open: the thread that would end either is the
  // parent's, and its backend (a local of the opening, or one being closed) the parent's too.
  // opening_ is read without the lock it is kept under: no other thread runs in the child.
  if (published_.load(std::memory_order_relaxed) == nullptr && backend_ == nullptr &&
      !opening_ && closing_.load(std::memory_order_relaxed) == 0)
    return;
  inherited_.store(true, std::memory_order_relaxed);
  published_.store(nullptr, std::memory_order_relaxed);
  live_backend_.store(nullptr, std::memory_order_relaxed);
  // The backend stays as it is, never called and never destroyed: its descriptors are closed
  // already (the host did that first), its threads are the parent's, and closing it would put
  // the parent's device back as it was found.
}

void LockCoreForFork() {
  // The port table and the clock's origin are made on first use. A making that another thread
  // has begun is waited for here: the child, which uses both, would wait for its end for ever.
  FindPort(0);
  RealNow();
  LockFaultsForFork();
  LockDeviceMapForFork();
}

void UnlockCoreAfterFork() {
  UnlockDeviceMapAfterFork();
  UnlockFaultsAfterFork();
}

void PortsAfterForkInChild() {
  for (int32_t id = 0; id < SIROLO_MAX_PORTS; ++id) FindPort(id)->AfterForkInChild();
}

}  // namespace sirolo
