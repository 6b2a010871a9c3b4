// The host's way of sleeping on a word of memory until another thread changes it: the one
// platform-specific piece of the driver's idle waits (driver/core/activity.h). One file per host
// implements it, the build taking one: driver/posix/wake.cpp (the kernel's futex) and
// driver/win32/wake.cpp (an event per sleeping thread and MsgWaitForMultipleObjectsEx, which
// wakes on the thread's messages too).
#pragma once

#include <atomic>
#include <cstdint>

namespace sirolo {

// Sleeps while *word holds seen, for at most timeout_us (> 0); may return early for no reason.
// Returns at once when *word no longer holds seen.
void SleepWhileUnchanged(const std::atomic<uint32_t>& word, uint32_t seen, int64_t timeout_us);

// Wakes every thread sleeping on word in SleepWhileUnchanged; the caller has changed it first.
void WakeAllSleepers(const std::atomic<uint32_t>& word);

}  // namespace sirolo
