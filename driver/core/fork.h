// What the driver core does around a fork(). The POSIX host (driver/posix/fork.cpp) calls these
// from its pthread_atfork handlers, together with the backends' own, in the order written there.
//
// A child made by fork() starts with a driver of its own: the ports its parent had open are the
// parent's, and every operation on them answers SIROLO_E_INHERITED in the child (sirolo.h).
#pragma once

namespace sirolo {

// Before the fork: takes the core's driver-wide locks (the device map, the fault table), so that
// the child finds neither half changed. After it, in the parent and in the child, lets them go.
void LockCoreForFork();
void UnlockCoreAfterFork();
// Their halves, where those locks live (driver/core/settings.cpp, driver/sim/faults.cpp).
void LockDeviceMapForFork();
void UnlockDeviceMapAfterFork();
void LockFaultsForFork();
void UnlockFaultsAfterFork();

// In the child, before anything else of the driver runs: every port that was open in the parent
// (or opening or closing there) becomes the parent's for good, and the ports' locks and call
// counts start afresh, since the threads that held them are not in the child.
void PortsAfterForkInChild();

}  // namespace sirolo
