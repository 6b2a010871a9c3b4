// The driver's time: the host's monotonic clock, or a virtual clock that a simulation installs
// and moves by itself (driver/sim). The timer operations (driver/core/timers.cpp) and the data
// paths read time through here alone, so the core knows no simulation.
//
// Any thread may call these. Installing a clock is rare (a test switching clocks); the timer
// checks read the installed clock with one acquire load.
#pragma once

#include <atomic>
#include <cstdint>

namespace sirolo {

// A clock that stands still except where its owner moves it.
class VirtualClock {
 public:
  virtual ~VirtualClock() = default;

  // Microseconds on this clock.
  virtual int64_t Now() = 0;

  // A timer check: 0 once deadline has passed. Otherwise, when the application moved data since
  // this timer's last check (*work_seen differs from WorkCount(); it is updated), 1 without
  // moving the clock: work takes no virtual time. Otherwise the clock's owner runs what is due
  // next before deadline and answers 1, or moves the clock to deadline and answers 0.
  virtual int32_t TimerCheck(int64_t deadline, uint32_t* work_seen) = 0;

  // The count of the application's data operations, which a timer records when it starts.
  virtual uint32_t WorkCount() = 0;

  // The application took, peeked, queued or flushed data.
  virtual void NoteWork() = 0;
};

// Microseconds on the host's monotonic clock, from a fixed origin in this process.
int64_t RealNow();

// Makes clock the driver's clock, or the host's clock again for null. Every timer started before
// runs out at its next check, whichever clock it was started on.
void InstallClock(VirtualClock* clock);

// The installed virtual clock, or null while the driver runs on the host's clock.
extern std::atomic<VirtualClock*> g_virtual_clock;
inline VirtualClock* InstalledVirtualClock() {
  return g_virtual_clock.load(std::memory_order_acquire);
}

// Microseconds on the driver's clock now.
int64_t ClockNow();

// Bumped by every InstallClock, so that timers started before run out.
uint32_t ClockGeneration();

// The application moved data: counted by a virtual clock, for which work takes no time. Only a
// virtual clock asks for the count, so the host clock's data paths leave it alone.
inline void NoteClockWork() {
  if (VirtualClock* clock = InstalledVirtualClock()) clock->NoteWork();
}

}  // namespace sirolo
