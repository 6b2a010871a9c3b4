// What may end a wait, counted per port: bytes arriving, modem lines changing, latched
// conditions, a device going away, transmit room freeing, the port closing. The port code in
// driver/core bumps its port's count where these enter it (DriverPort::Deliver, SetModemStatus,
// Latch, MarkDeviceGone, TakeTransmit, DropTransmit, DiscardTransmit, Close), so every backend
// wakes waiters without code of its own. What concerns every wait (a message posted to a thread,
// the driver's clock replaced) bumps a driver-wide count, and with it the count of every port
// that has a sleeper.
//
// A timer check on the real clock that finds nothing changed since the timer's last check may
// sleep until something changes for the port its timer names (a no-port timer: something
// driver-wide) or a bound passes; traffic on the other ports never wakes it. Any thread may call
// these.
#pragma once

#include <cstdint>

namespace sirolo {

// A timer for no port, or for a port the driver has none of: its check sleeps on the driver-wide
// count alone.
inline constexpr int32_t kNoActivityPort = -1;

// What a check looked at: the counts a sleep must see unchanged to go to sleep.
struct ActivityLook {
  int32_t port = kNoActivityPort;
  uint32_t port_count = 0;
  uint32_t global_count = 0;
};

// Something a waiter on port may be waiting for has happened: one atomic add, and a wake-up of
// the port's sleepers only while there are any.
void NoteActivity(int32_t port);

// Something every waiter may be waiting for has happened (a posted message, another clock): wakes
// every sleeper of every port.
void NoteGlobalActivity();

// A sleeper that waits by other means than the port's count (its own device, say) and must be
// told of each wake-up of the port's sleepers. Wake may run on any thread, at most one call at a
// time, and never once EndHookedSleep has returned.
class ActivityHook {
 public:
  virtual void Wake() = 0;

 protected:
  ~ActivityHook() = default;
};

// Sleeps until the counts differ from look's or timeout_us have passed, whichever comes first; may
// return early for no reason. At once when they have moved already.
void AwaitActivity(const ActivityLook& look, int64_t timeout_us);

// Makes hook one of look.port's sleepers: false when the counts have moved since look (do not
// sleep then) or the port has a hooked sleeper already; nothing is registered then. Otherwise
// every wake-up of the port calls hook->Wake() until EndHookedSleep.
bool BeginHookedSleep(const ActivityLook& look, ActivityHook* hook);
void EndHookedSleep(const ActivityLook& look);

// SIROLO_IDLE_BLOCK or SIROLO_IDLE_SPIN, as SiroloSetIdleWait set it.
int32_t IdleWaitMode();

// The calling thread took, peeked, queued or flushed data: its next timer check must not sleep,
// since the wait it belongs to has made progress (a packet complete, a command queued) and may be
// about to end. A count of the thread's own, so this costs no shared write.
extern thread_local constinit uint32_t t_thread_work __attribute__((tls_model("initial-exec")));
inline void NoteThreadWork() { ++t_thread_work; }

// What a timer check of port (kNoActivityPort or any id the driver has no port for: none)
// compares with what the timer's last check saw: the port's count, the driver-wide count and the
// calling thread's work, in one word. *look, when given, receives the counts the word was made
// of: what a sleep must wait to see change, since a change after this look is one the word does
// not hold.
uint32_t ActivitySeenByThread(int32_t port, ActivityLook* look = nullptr);

}  // namespace sirolo
