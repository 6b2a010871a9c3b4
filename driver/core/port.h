// The driver's per-port state: the published control block and extension, the rings over the
// application's buffers, the user slots and the backend.
//
// The control block and extension live as long as the process, so a pointer handed out while a
// port was open never dangles; once closed, its counts read 0 and the lookup gives null.
//
// The data paths (take, peek, queue, the flushes, line status, user slots) take no lock. Each
// notes itself (in its thread's slots, call_guard.h, or in calls_inside_) before it looks at the
// backend, and a close, once it has withdrawn the backend, waits until no call is noted before it
// drains and destroys the backend and lets go of the rings: a call either finds the port open and
// is waited for, or finds it closing or closed and touches nothing.
//
// The control mutex guards the configuration and the backend's settings, and is held only for
// moments: an opening connects and a close drains without it, so that no call on another thread
// waits for a device, a network or a far end holding flow control.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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
  // In a child made by fork(): the port was open in the parent and is the parent's. Every
  // operation on it answers SIROLO_E_INHERITED (the entry points ask this first), and the lookup
  // gives null.
  bool Inherited() const { return inherited_.load(std::memory_order_relaxed); }
  // In a child made by fork(), before anything else of the driver runs (driver/core/fork.h).
  void AfterForkInChild();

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
  // True once a transmit flush asked the close now running to stop waiting for the line: the
  // backend's Drain then discards what is left and returns.
  bool DrainCut() const;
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

  // ---- Extensions (driver/core/extensions.cpp) ----
  // Runs the custom bit rate rate (0: the speed code's again) on the line; *taken the rate the
  // device reports. Nothing changes unless the result is 0.
  int32_t SetBitRate(int32_t rate, int32_t* taken);
  int32_t GetBitRate(int32_t* rate);
  // fn(backend) as a configuration runs: under the control mutex, for a port of this process that
  // is open, not closing and whose device has not gone, else the code a configuration gives
  // (SIROLO_E_INHERITED, _IN_USE, _NOT_OPEN, _DEVICE_GONE) without calling fn.
  int32_t WithBackend(const std::function<int32_t(Backend&)>& fn);

 private:
  friend class DataCall;

  friend class ControlCall;

  // Copies the record out for GetConfig; control_ held (or the port's configuration running on
  // this thread).
  void CopyRecord(PortControlBlock* area) const;
  // Opens the port with record; lock holds control_ on entry and on return, and is let go while
  // the backend opens.
  int32_t Open(const PortControlBlock& record, std::unique_lock<std::mutex>& lock);
  // Lets the backend send what is queued before the port closes: until the line is quiet, no
  // byte has moved for the stall time, a transmit flush cuts it short, or a bound passes.
  void DrainForClose();
  // Returns true once no data call is inside the port; the backend has been withdrawn already.
  // On a thread that may not wait (ControlWaitsForbidden), false when calls are still inside
  // after a moment: one of them may be waiting for a lock this thread holds.
  bool WaitForCallsToLeave();
  // True when the calling thread is inside a call of this port (a far-end callback run by it),
  // which a close on this thread could never wait out.
  bool CalledFromInside() const;
  // True when the calling thread is inside a call of this port that holds control_ (a far-end
  // callback run by a configuration or a control-line change).
  bool HoldsControl() const;
  // Takes control_ for a call that begins: false (nothing taken) when the calling thread may not
  // wait for it (ControlWaitsForbidden) and another thread holds it.
  bool TakeControl(std::unique_lock<std::mutex>& lock);
  // Takes control_ again within a call that has begun, which must go on: waits without blocking
  // where the thread may not wait, since the holders then are brief and wait for nothing.
  void RetakeControl(std::unique_lock<std::mutex>& lock);

  const int32_t id_;
  std::mutex control_;  // open, close, configuration, lines and break
  // control_ held: an opening connects with control_ let go; other openings are refused meanwhile.
  bool opening_ = false;
  // The openings of this port and the closes that backed out, counted (never 0), control_ held:
  // what closing_ holds while a close runs.
  uint32_t generation_ = 0;
  // The opening a close is taking down, 0 while none is: calls that begin meanwhile answer
  // SIROLO_E_NOT_OPEN. Set and cleared with control_ held, read by any thread.
  std::atomic<uint32_t> closing_{0};
  // The closing whose drain a transmit flush cut short (see DrainCut).
  std::atomic<uint32_t> drain_cut_{0};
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
  std::atomic<bool> inherited_{false};  // set only in a forked child, before its threads start
  bool dtr_ = false;
  bool rts_ = false;
};

// Copies pcb to out, the fields that change while the port runs with atomic loads.
void CopyOut(const PortControlBlock& pcb, PortControlBlock* out);

// Marks the calling thread, for the object's lifetime, as running code with a lock held that the
// ports' control sides take after their own mutex (the simulation's, while a far end's callback
// runs). Such a thread never waits for a port's control mutex held by another thread, which may
// be waiting for that lock in turn: its configuration, line changes and closes answer
// SIROLO_E_IN_USE instead.
class ControlWaitsForbidden {
 public:
  ControlWaitsForbidden();
  ~ControlWaitsForbidden();
  ControlWaitsForbidden(const ControlWaitsForbidden&) = delete;
  ControlWaitsForbidden& operator=(const ControlWaitsForbidden&) = delete;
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
