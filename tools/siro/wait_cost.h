// How the tool keeps the library's waits from holding a processor.
//
// A wait of the library polls: without more it spins for as long as it lasts. The tool runs
// the driver's timer at a short tick and sets every port's sleep bit, so that each check of a
// wait sleeps one tick: a reply is seen at most a tick late, and a wait costs next to nothing.
// Should waits come to block by themselves, this file is the one place to drop.
#pragma once

#include <cstdint>

#include "siro.h"

namespace siro::cli {

constexpr int32_t kTickMs = 1;

// Once, before any port opens (the tick is one setting for the whole process).
inline void UseShortTick() {
  SiroSetTimerResolution(0, kTickMs);
}

// For each port, once it is open.
inline void SleepBetweenChecks(int32_t port) {
  SetSpecialBehavior(port, SIRO_BEHAVIOR_SLEEP, 1, nullptr);
}

}  // namespace siro::cli
