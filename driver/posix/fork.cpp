// What a fork() does to the driver on POSIX: one set of pthread_atfork handlers, registered when
// the driver is loaded, that takes the driver-wide locks before the fork in one order (the order
// in which the driver's threads nest them: the simulation, the tty loop, the descriptors, the
// fault table, the device map) and lets them go after it; in the child it then gives the driver a
// fresh start (sirolo.h says what the child sees). The threads that held a lock at the fork are
// not in the child, so a lock left held there would stay held for ever; taking each one first
// means the fork waits for what holds it briefly (an event, a loop's service), and the child finds
// what it guards whole; a descriptor being made is waited for before any of them is taken. The same holds for the objects made on first
// use that the child's part reaches: each is reached here first, so that a making under way on
// another thread is finished before the fork (the simulation's registries of lines and cables
// are made and changed only under the simulation's lock).
#include <pthread.h>

#include "driver/core/fork.h"
#include "driver/posix/descriptors.h"
#include "driver/sim/line.h"
#include "driver/sim/simulation.h"
#include "driver/tty/io_loop.h"

namespace sirolo::posix {
namespace {

// A making of a descriptor (an open() of a slow device) is waited for before anything is taken:
// with the simulation's and the loop's locks held meanwhile, every tty port and simulated line
// would stop for as long as that open() takes. A making that begins between the wait and the
// registry's lock lets all go again and starts over (the registry ranks below the loop, which
// takes it while serving its ports).
void Prepare() {
  for (;;) {
    WaitForNoMaking();
    sim::LockForFork();
    tty::LoopLockForFork();
    if (TryLockOwnedForFork()) break;
    tty::LoopUnlockAfterFork();
    sim::UnlockAfterFork();
  }
  LockCoreForFork();
}

void InParent() {
  UnlockCoreAfterFork();
  UnlockOwnedAfterFork();
  tty::LoopUnlockAfterFork();
  sim::UnlockAfterFork();
}

// First the descriptors go, so that nothing after can reach the parent's devices, connections
// or epoll set through them; then each part starts over without the parent's threads.
void InChild() {
  UnlockCoreAfterFork();
  CloseOwnedInChild();
  tty::LoopStartOverInChild();
  sim::StartOverInChild();
  sim::AbandonLinesInChild();
  PortsAfterForkInChild();
}

[[maybe_unused]] const int kWatchingForks = pthread_atfork(&Prepare, &InParent, &InChild);

}  // namespace
}  // namespace sirolo::posix
