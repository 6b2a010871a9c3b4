// The library's only way to the port driver, and atomic views of the fields the driver keeps
// current while the application runs.
//
// Every function here is a thin call into the driver; results are the driver's, unchanged.
#pragma once

#include <atomic>
#include <cstdint>

#include "siro_records.h"

namespace siro::low {

// The entry table's control-block lookup, as the driver gives it (read once).
using LookupEntry = PortControlBlock*(SIRO_CDECL*)(int32_t port);
LookupEntry DriverLookup();

// The control block of an open port through the driver's entry table, or null. The entry table
// is fixed for the life of the driver: its lookup is read once.
inline PortControlBlock* Lookup(int32_t port) {
  static const LookupEntry lookup = DriverLookup();
  return lookup(port);
}

int32_t GetPortConfig(int32_t port, PortControlBlock* area);
int32_t SetPortConfig(int32_t port, const PortControlBlock* record);
int32_t ClosePort(int32_t port);
int32_t FlushBuffer(int32_t port, int32_t which);
int32_t DtrOff(int32_t port);
int32_t DtrOn(int32_t port);
int32_t RtsOff(int32_t port);
int32_t RtsOn(int32_t port);
int32_t GetLineStatus(int32_t port, uint8_t* area);
int32_t GetByte(int32_t port, uint8_t* byte);
int32_t GetBlock(int32_t port, int32_t count, uint8_t* buffer);
int32_t PeekBlock(int32_t port, int32_t count, uint8_t* buffer);
int32_t PutByte(int32_t port, const uint8_t* byte);
int32_t PutBlock(int32_t port, int32_t count, const uint8_t* data);
int32_t TimerSet(int32_t ticks, TimerRecord* record);
int32_t TimerCheck(TimerRecord* record);
// TimerCheck whose idle sleep lasts at most bound_us (SiroloTimerCheckBounded), where the driver
// has that; else TimerCheck.
int32_t TimerCheckBounded(TimerRecord* record, int64_t bound_us);
int32_t GetTimerResolution();
int32_t SetTimerResolution(int32_t milliseconds);
intptr_t GetUserSlot(int32_t port, int32_t slot);
int32_t SetUserSlot(int32_t port, int32_t slot, intptr_t value);
// Keeps the next timer check from sleeping in the driver (SiroloWakeWaiters), where the driver
// has that; else nothing.
void WakeWaiters();

// For tests: true makes the library do without the driver's extensions (lowdriver/extensions.h),
// as on a driver that has only the ordinal table; false gives it back what the driver has.
void PretendNoExtensions(bool absent);

// The driver's code for a bad argument, which the library gives for an argument it refuses before
// asking the driver.
extern const int32_t kBadArgument;
// The driver's code for a port that is not open, which it gives where a call begins while another
// thread closes the port, or hands back a record copied before such a close.
extern const int32_t kNotOpen;

// Port ids 0 to kPortCount - 1 are the driver's; it serves no other.
inline constexpr int32_t kPortCount = 256;

// For tests: counts the calls of the driver's operations that can fail (every function above but
// Lookup and the timers, which fail only for a null record), and makes the nth of them from now
// fail (1: the next one) with SIROLO_E_IO, or -1 for a user slot read, doing nothing. 0 stops
// counting and failing.
void FailCall(int64_t nth);
// Such calls made since FailCall was last called with a non-zero nth.
int64_t CallsMade();

inline constexpr int32_t kReceiveBuffer = 0;
inline constexpr int32_t kTransmitBuffer = 1;

}  // namespace siro::low

namespace siro {

// Reads of the live fields: one aligned atomic read each, acquire so that the bytes a count
// publishes are visible.
inline int32_t ReceiveCount(PortControlBlock* pcb) {
  return std::atomic_ref<int32_t>(pcb->receive_count).load(std::memory_order_acquire);
}
inline int32_t TransmitCount(PortControlBlock* pcb) {
  return std::atomic_ref<int32_t>(pcb->transmit_count).load(std::memory_order_acquire);
}
// The sizes do not change while the port is open, but a closed port's control block is set up
// again by its next opening, perhaps while another thread still reads it.
inline uint32_t ReceiveSize(PortControlBlock* pcb) {
  return std::atomic_ref<uint32_t>(pcb->receive_size).load(std::memory_order_relaxed);
}
inline uint32_t TransmitSize(PortControlBlock* pcb) {
  return std::atomic_ref<uint32_t>(pcb->transmit_size).load(std::memory_order_relaxed);
}
inline uint8_t ModemStatus(PortControlBlock* pcb) {
  return std::atomic_ref<uint8_t>(pcb->modem_status).load(std::memory_order_acquire);
}
inline bool IsOpenState(const PortControlBlock& config) {
  return (config.state & SIRO_STATE_OPEN) != 0;
}

// The flags word, shared with the driver, which sets latched bits in it at any time: every change
// is one atomic read-modify-write of the caller's own bits.
inline uint32_t Flags(PortExtension* ext) {
  return std::atomic_ref<uint32_t>(ext->flags).load(std::memory_order_acquire);
}
inline void SetFlags(PortExtension* ext, uint32_t bits) {
  std::atomic_ref<uint32_t>(ext->flags).fetch_or(bits, std::memory_order_acq_rel);
}
inline void ClearFlags(PortExtension* ext, uint32_t bits) {
  std::atomic_ref<uint32_t>(ext->flags).fetch_and(~bits, std::memory_order_acq_rel);
}
// Clears bit and tells whether it was set, in one atomic operation.
inline bool TestAndClearFlag(PortExtension* ext, uint32_t bit) {
  return (std::atomic_ref<uint32_t>(ext->flags).fetch_and(~bit, std::memory_order_acq_rel) &
          bit) != 0;
}

}  // namespace siro
