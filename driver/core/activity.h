// What may end a wait, as one driver-wide count: bytes arriving, modem lines changing, latched
// conditions, a device going away, transmit room freeing, a port closing. The port code in
// driver/core bumps it where these enter a port (DriverPort::Deliver, SetModemStatus, Latch,
// MarkDeviceGone, TakeTransmit, DropTransmit, DiscardTransmit, Close), so every backend wakes
// waiters without code of its own.
//
// A timer check on the real clock that finds the count where it stood at the timer's last check
// may sleep in AwaitActivity until the count moves or a bound passes. Any thread may call these.
#pragma once

#include <cstdint>

namespace sirolo {

// The count now.
uint32_t ActivityNow();

// Something a waiter may be waiting for has happened: one atomic add, and a wake-up of the
// sleeping threads only while there are any.
void NoteActivity();

// Sleeps until the count differs from seen or timeout_us have passed, whichever comes first; may
// return early for no reason. At once when the count has moved already.
void AwaitActivity(uint32_t seen, int64_t timeout_us);

// SIROLO_IDLE_BLOCK or SIROLO_IDLE_SPIN, as SiroloSetIdleWait set it.
int32_t IdleWaitMode();

// The calling thread took, peeked, queued or flushed data: its next timer check must not sleep,
// since the wait it belongs to has made progress (a packet complete, a command queued) and may be
// about to end. A count of the thread's own, so this costs no shared write.
void NoteThreadWork();
// What a timer check compares with what the timer's last check saw: the activity count and the
// calling thread's work, in one word. *count, when given, receives the activity count the word
// was made of: what a sleep must wait to see change, since a change after this look is one the
// word does not hold.
uint32_t ActivitySeenByThread(uint32_t* count = nullptr);

}  // namespace sirolo
