// Sleep (kernel32), replaceable for tests that count sleeps or must not spend wall-clock time.
#include <windows.h>

#include <atomic>

#include "siro_platform.h"

namespace {

// Sleep(0) gives the rest of the time slice to another ready thread.
void RealSleep(uint32_t milliseconds) {
  Sleep(milliseconds);
}

std::atomic<PlatformSleepFunction> g_sleep{&RealSleep};

}  // namespace

extern "C" {

void PlatformSleep(uint32_t milliseconds) {
  g_sleep.load()(milliseconds);
}

void PlatformSetSleepFunction(PlatformSleepFunction function) {
  g_sleep.store(function != nullptr ? function : &RealSleep);
}

}  // extern "C"
