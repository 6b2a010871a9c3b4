// What timing offers the subsystems above it, besides the exported timer functions of siro.h.
#pragma once

#include <cstdint>

#include "port/port.h"
#include "siro.h"

namespace siro {

// SiroCheckTime for the library's own waits (library_wait true), which wait only for what the
// driver reports or for time: the driver may sleep longer in them when nothing happens.
int32_t CheckTime(TimerRecord* record, bool library_wait = true);

// Checks timer until the wait must end.
inline void WaitOut(TimerRecord* timer) {
  while (CheckTime(timer) != 0) {
  }
}

// Sets one of a port's timing settings for the life of the object and puts back the value it
// found on every way out, unless the port was closed meanwhile: a port opened again under the same
// id is another opening, whose settings are its own.
template <int32_t(SIRO_CALL* Get)(int32_t), int32_t(SIRO_CALL* Set)(int32_t, int32_t)>
class ScopedSetting {
 public:
  ScopedSetting(const Opening& opening, int32_t ticks)
      : opening_(opening), saved_(Get(opening.port())) {
    if (opening_.IsCurrent()) Set(opening_.port(), ticks);
  }
  ~ScopedSetting() {
    if (opening_.IsCurrent()) Set(opening_.port(), saved_);
  }
  ScopedSetting(const ScopedSetting&) = delete;
  ScopedSetting& operator=(const ScopedSetting&) = delete;

 private:
  Opening opening_;
  int32_t saved_;
};

using ScopedPaceTime = ScopedSetting<&GetPaceTime, &SetPaceTime>;
using ScopedTimeout = ScopedSetting<&GetTimeout, &SetTimeout>;

}  // namespace siro
