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

// Sets one of a port's timing settings for the life of the object and puts back the value it
// found on every way out.
template <int32_t(SIRO_CALL* Get)(int32_t), int32_t(SIRO_CALL* Set)(int32_t, int32_t)>
class ScopedSetting {
 public:
  ScopedSetting(int32_t port, int32_t ticks) : port_(port), saved_(Get(port)) { Set(port, ticks); }
  ~ScopedSetting() { Set(port_, saved_); }
  ScopedSetting(const ScopedSetting&) = delete;
  ScopedSetting& operator=(const ScopedSetting&) = delete;

 private:
  int32_t port_;
  int32_t saved_;
};

using ScopedPaceTime = ScopedSetting<&GetPaceTime, &SetPaceTime>;
using ScopedTimeout = ScopedSetting<&GetTimeout, &SetTimeout>;

}  // namespace siro
