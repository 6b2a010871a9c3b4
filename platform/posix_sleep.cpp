// Sleep, replaceable for tests that count sleeps or must not spend wall-clock time.
#include <atomic>
#include <chrono>
#include <thread>

#include "siro_platform.h"

namespace {

void RealSleep(uint32_t milliseconds) {
  if (milliseconds == 0) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
}

std::atomic<PlatformSleepFunction> g_sleep{&RealSleep};

}  // namespace

extern "C" {

void PlatformSleep(uint32_t milliseconds) { g_sleep.load()(milliseconds); }

void PlatformSetSleepFunction(PlatformSleepFunction function) {
  g_sleep.store(function != nullptr ? function : &RealSleep);
}

}  // extern "C"
