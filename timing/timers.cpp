// Timers and waits: every wait of the library starts a TimerRecord with SiroSetTime and calls
// SiroCheckTime once per pass until it returns 0.
//
// A check asks the port's time-out function, then the driver's timer, then services at most one
// message of the calling thread's queue, so window procedures run nested inside waits.
//
// The driver's timer check may sleep when nothing happened since the timer's last check
// (sirolo.h, SiroloSetIdleWait), and is told for how long at most: not at all while a message
// waits to be serviced; 1 ms for a timer with a time-out function, which is asked at every check,
// and for the checks an application makes itself, which may poll for anything; up to 100 ms for
// the library's own waits, which wait only for what the driver wakes them for (bytes, room, a
// close, a device gone) or for time, and for messages, whose posting wakes them too.
#include "lowdriver/lowdriver.h"
#include "port/port.h"
#include "siro_platform.h"
#include "timing/timing.h"

namespace {

constexpr int64_t kPollingBoundUs = 1000;
constexpr int64_t kEventBoundUs = 100'000;

// A message posted to any thread ends the sleeps of the waits in the driver, so that the thread
// it is for services it at once.
void WakeOnPost() { siro::low::WakeWaiters(); }

// How long the driver may sleep in this check of record when nothing has happened.
int64_t IdleBound(const TimerRecord* record, bool pumps, bool library_wait) {
  static const bool hooked = (PlatformSetPostHook(&WakeOnPost), true);
  (void)hooked;
  if (pumps && PlatformMessageWaiting() != 0) return 0;
  if (record->timeout_function != nullptr || !library_wait) return kPollingBoundUs;
  return kEventBoundUs;
}

// Retrieves, translates and dispatches at most one message of the calling thread's queue (the
// host's own on Windows); true when it was a quit or the cancel command, which end the wait that
// pumped it.
bool PumpOneMessage() {
  return PlatformPumpOneMessage() != 0;
}

}  // namespace

namespace siro {

int32_t CheckTime(TimerRecord* record, bool library_wait) {
  if (record == nullptr) return 0;
  const uint16_t id = record->port;
  // The port as this check finds it. The time-out function and the window procedures run here may
  // close it, or close it and open it again: either ends the wait, and nothing read before the
  // callback is used after it.
  const Opening opening(id != SIRO_TIMER_NO_PORT ? id : SIRO_NO_PORT);
  if (record->timeout_function != nullptr && record->timeout_function(id) == 0) return 0;

  if (id == SIRO_TIMER_NO_PORT) {
    int32_t remaining = low::TimerCheckBounded(record, IdleBound(record, true, library_wait));
    if (remaining == 0) return 0;
    return PumpOneMessage() ? 0 : remaining;
  }

  // A port closed during the wait (by a message handler, say) ends it.
  PortControlBlock* pcb = opening.Pcb();
  if (pcb == nullptr) return 0;
  // So does a device that went away: nothing can come of waiting on it, never-expiring or not.
  if (std::atomic_ref<uint32_t>(pcb->state).load(std::memory_order_acquire) &
      SIRO_STATE_DEVICE_GONE)
    return 0;
  if (Flags(ExtensionOf(pcb)) & SIRO_FLAG_NEVER_EXPIRE) return 1;
  const bool pumps = (Flags(ExtensionOf(pcb)) & SIRO_FLAG_NO_PUMP) == 0;
  int32_t remaining = low::TimerCheckBounded(record, IdleBound(record, pumps, library_wait));
  if (remaining == 0) return 0;
  bool ended = false;
  if (pumps) ended = PumpOneMessage();
  PortExtension* ext = opening.Extension();
  if (ext == nullptr) return 0;
  if (Flags(ext) & SIRO_FLAG_YIELD) PlatformSleep(0);
  if (Flags(ext) & SIRO_FLAG_SLEEP)
    PlatformSleep(static_cast<uint32_t>(low::GetTimerResolution()));
  return ended ? 0 : remaining;
}

}  // namespace siro

extern "C" {

// The record is written only once the port is found open: for any other port the call changes
// nothing, the record included.
SIRO_API(int32_t) SiroSetTime(int32_t port, int32_t ticks, TimerRecord* record) {
  if (record == nullptr) return -1;
  SiroTimeoutFunction timeout_function = nullptr;
  if (port != SIRO_NO_PORT) {
    // A port timer names its port in 16 bits, 0xFFFF meaning none: no other id has a port timer.
    if (port < 0 || port >= static_cast<int32_t>(SIRO_TIMER_NO_PORT)) return -1;
    PortExtension* ext = siro::FindExtension(port);
    if (ext == nullptr) return -1;
    timeout_function = ext->timeout_function;
  }
  record->timeout_function = timeout_function;
  record->port = static_cast<uint16_t>(port);
  siro::low::TimerSet(ticks, record);
  return 0;
}

SIRO_API(int32_t) SiroCheckTime(TimerRecord* record) { return siro::CheckTime(record, false); }

SIRO_API(int32_t) SiroDelay(int32_t port, int32_t ticks) {
  TimerRecord timer;
  if (SiroSetTime(port, ticks, &timer) == 0) siro::WaitOut(&timer);
  return 0;
}

SIRO_API(int32_t) SiroSetTimerResolution(int32_t /*unused*/, int32_t milliseconds) {
  siro::low::SetTimerResolution(milliseconds == 0 ? 55 : milliseconds);
  return 0;
}

}  // extern "C"
