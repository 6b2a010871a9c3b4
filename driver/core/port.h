// The driver's per-port state: the published control block and extension, the rings over the
// application's buffers, the user slots and the backend.
//
// The control block and extension live as long as the process, so a pointer handed out while a
// port was open never dangles; once closed, its counts read 0 and the lookup gives null.
//
// The data paths (take, peek, queue, receive flush, user slots) take no lock. Each notes itself
// (in its thread's slots, call_guard.h, or in calls_inside_) before it looks at the backend, and
// a close, once it has withdrawn the backend, waits until no call is noted before it destroys the
// backend and lets go of the rings: a call either finds the port open and is waited for, or finds
// it closed and touches nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "driver/core/activity.h"
#include "driver/core/backend.h"
#include "driver/core/ring.h"
#include "siro_records.h"
#include "sirolo.h"

namespace sirolo {

class DriverPort {
 public:
  explicit DriverPort(int32_t id);

  int32_t id() const { return id_; }

  // The lookup of the entry table: the control block while open, else null.
  PortControlBlock* Published() const { return published_.load(std::memory_order_acquire); }
  bool IsOpen() const { return Published() != nullptr; }

  // ---- For backends (any thread) ----
  //
  // Every call here that changes what a waiter may be waiting for (bytes delivered, room made in
  // the transmit ring, modem lines, latched bits, the device gone) wakes the waits that sleep in
  // the driver's timer checks of this port (driver/core/activity.h): a backend needs no code of
  // its own for it.

  // Producer of the receive ring: stores what fits and latches an input overrun for the rest.
  // Returns how many bytes were stored.
  uint32_t Deliver(const uint8_t* data, uint32_t n);
  uint32_t ReceiveFree() const { return rx_.Free(); }
  // The same producer without a copy: the free space as two spans (Ring::FreeSpans), then
  // CommitReceive publishes the bytes written at their start, as Deliver publishes its own.
  uint32_t ReceiveSpans(uint8_t** first, uint32_t* first_size, uint8_t** second,
                        uint32_t* second_size) const {
    return rx_.FreeSpans(first, first_size, second, second_size);
  }
  void CommitReceive(uint32_t n);
  // A read-modify-write of the receive count that changes nothing: ordered with the consumer's
  // takes, which change the count the same way, as a fence on both sides would be.
  void FenceReceive() { rx_.Fence(); }
  // Consumer of the transmit ring (the backend serialises its own calls).
  uint32_t TakeTransmit(uint8_t* out, uint32_t max);
  uint32_t PeekTransmit(uint8_t* out, uint32_t max) const;
  // The waiting bytes as two spans (Ring::DataSpans), which stay queued until DropTransmit.
  uint32_t TransmitSpans(const uint8_t** first, uint32_t* first_size, const uint8_t** second,
                         uint32_t* second_size) const {
    return tx_.DataSpans(first, first_size, second, second_size);
  }
  // Takes n of the waiting bytes (no more than wait) without copying them.
  void DropTransmit(uint32_t n);
  uint32_t TransmitCount() const { return tx_.Count(); }
  uint32_t DiscardTransmit();
  // Replaces the modem-status bits under mask; a device that is gone keeps them all down.
  void SetModemStatus(uint8_t bits, uint8_t mask);
  // The device has gone away for good: sets SIRO_STATE_DEVICE_GONE and drops the modem-status
  // lines. From then on the operations that need the device answer SIROLO_E_DEVICE_GONE, what
  // was received stays readable, and closing waits for nothing. Once per opening is enough;
  // more calls change nothing.
  void MarkDeviceGone();
  bool DeviceGone() const;
  uint8_t ModemStatus() const;
  // Sets latched bits in the extension's flags word with one atomic OR.
  void Latch(uint32_t bits);
  // The configuration as last applied (read under the control mutex, or by the backend inside
  // Apply).
  const PortControlBlock& Config() const { return pcb_; }
  void SetSystemError(int32_t err) { last_errno_.store(err, std::memory_order_relaxed); }
  int32_t SystemError() const { return last_errno_.load(std::memory_order_relaxed); }
  bool WantedDtr() const { return dtr_; }
  bool WantedRts() const { return rts_; }

  // ---- Operations (driver/core/operations.cpp) ----
  int32_t GetConfig(PortControlBlock* area);
  int32_t SetConfig(const PortControlBlock& record);
  int32_t Close();
  int32_t Flush(int32_t which);
  int32_t SetLine(bool dtr_line, bool on);
  int32_t LineStatus(uint8_t* area);
  int32_t Get(uint8_t* out, int32_t count, bool take);
  int32_t Put(const uint8_t* data, int32_t count);
  intptr_t GetSlot(int32_t slot);
  int32_t SetSlot(int32_t slot, intptr_t value);
  // A timer check of this port sleeps as AwaitActivity(look, timeout_us) does; the backend may
  // wait on its device meanwhile (Backend::AwaitDevice). look.port is this port.
  void Await(const ActivityLook& look, int64_t timeout_us);

 private:
  friend class DataCall;

  int32_t Open(const PortControlBlock& record);
  int32_t ApplyOpen(const PortControlBlock& record);
  // Lets the backend send what is queued before the port closes, for a bounded time.
  void DrainForClose();
  // Returns once no data call is inside the port; the backend has been withdrawn already.
  void WaitForCallsToLeave();
  // True when the calling thread is inside a data call of this port (a far-end callback run by
  // it), which a close on this thread could never wait out.
  bool CalledFromInside() const;

  const int32_t id_;
  std::mutex control_;  // open, close, configuration, lines and break
  PortControlBlock pcb_{};
  PortExtension ext_{};
  std::atomic<PortControlBlock*> published_{nullptr};
  Ring rx_;
  Ring tx_;
  std::unique_ptr<Backend> backend_;
  // The backend as the lock-free data paths see it: set before publishing, cleared first at close.
  std::atomic<Backend*> live_backend_{nullptr};
  // Data calls inside the port now that their threads' slots could not hold (see DataCall).
  std::atomic<int32_t> calls_inside_{0};
  std::atomic<intptr_t> slots_[2] = {0, 0};
  std::atomic<int32_t> last_errno_{0};
  bool dtr_ = false;
  bool rts_ = false;
};

// The port table, made at its first use and never destroyed: pointers into it stay valid until
// the process ends, also for the simulation thread while static destructors run.
DriverPort* PortTable();

// The port table's entry for id; null for an id outside 0 to SIROLO_MAX_PORTS - 1.
inline DriverPort* FindPort(int32_t id) {
  static DriverPort* const table = PortTable();
  if (id < 0 || id >= SIROLO_MAX_PORTS) return nullptr;
  return &table[id];
}

// Injected faults pending on any port and operation (driver/sim/faults.cpp).
extern std::atomic<int32_t> g_faults_pending;
int32_t TakePendingFault(int32_t port, int32_t op);

// Consumes one pending injected fault of op on port: its code, or 0 when none is pending. Asked
// on every call, so the common case (nothing pending anywhere) is a single relaxed load.
inline int32_t TakeFault(int32_t port, int32_t op) {
  if (g_faults_pending.load(std::memory_order_relaxed) == 0) return 0;
  return TakePendingFault(port, op);
}

}  // namespace sirolo
