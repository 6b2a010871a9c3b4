// The simulation's clock and event queue, shared by every simulated line.
//
// One recursive mutex guards all simulated state. Events run with it held: on the virtual clock
// inside LowTimerCheck (or SiroloClockAdvance) on the caller's thread, on the real clock on the
// simulation thread, which starts with the first event scheduled on the real clock. Code that
// runs inside an event may schedule more events and call the far-end functions.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace sirolo::sim {

using Lock = std::unique_lock<std::recursive_mutex>;

// Locks the simulation.
Lock Locked();

// Microseconds on the current clock.
int64_t Now();
bool IsVirtual();

// Runs fn at time at (now or in the past: at the next chance). Events of equal time run in the
// order they were scheduled. An event whose alive answers false by then is dropped unseen: it
// neither runs nor moves the virtual clock.
void Schedule(int64_t at, std::function<void()> fn, std::function<bool()> alive = {});

// Virtual clock: runs the events due up to deadline one at a time, earliest first, until done()
// answers true, and returns true then; when it never does, moves the clock to deadline and
// returns false. Simulation locked by the caller or not.
bool RunUntil(int64_t deadline, const std::function<bool()>& done);

// fork(): LockForFork before it, which waits for an event in progress, UnlockAfterFork after it in
// the parent; in the child StartOverInChild, after which the child has no simulation thread until
// it schedules an event on the real clock, and then one of its own. The child's parts neither
// allocate nor release memory (another thread may have held the allocator's lock at the fork):
// LockForFork allocates what StartOverInChild needs.
void LockForFork();
void UnlockAfterFork();
void StartOverInChild();

}  // namespace sirolo::sim
