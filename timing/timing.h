// What timing offers the subsystems above it, besides the exported timer functions of siro.h.
#pragma once

#include <cstdint>

#include "siro.h"

namespace siro {

// Checks timer until the wait must end.
inline void WaitOut(TimerRecord* timer) {
  while (SiroCheckTime(timer) != 0) {
  }
}

// Sets a port's pace time (or time-out) for the life of the object and puts back the value it
// found on every way out.
class ScopedPaceTime {
 public:
  ScopedPaceTime(int32_t port, int32_t ticks) : port_(port), saved_(GetPaceTime(port)) {
    SetPaceTime(port, ticks);
  }
  ~ScopedPaceTime() { SetPaceTime(port_, saved_); }
  ScopedPaceTime(const ScopedPaceTime&) = delete;
  ScopedPaceTime& operator=(const ScopedPaceTime&) = delete;

 private:
  int32_t port_;
  int32_t saved_;
};

class ScopedTimeout {
 public:
  ScopedTimeout(int32_t port, int32_t ticks) : port_(port), saved_(GetTimeout(port)) {
    SetTimeout(port, ticks);
  }
  ~ScopedTimeout() { SetTimeout(port_, saved_); }
  ScopedTimeout(const ScopedTimeout&) = delete;
  ScopedTimeout& operator=(const ScopedTimeout&) = delete;

 private:
  int32_t port_;
  int32_t saved_;
};

}  // namespace siro
