// Whether the device under a backend still works, for the backends over a system device or a
// connection (tty, Windows COM, TCP): 0 while it does, SIROLO_E_DEVICE_GONE once it has gone
// away, which is for good. Any thread may ask and mark.
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/core/port.h"
#include "sirolo.h"

namespace sirolo {

class DeviceHealth {
 public:
  int32_t Code() const { return code_.load(std::memory_order_acquire); }

  // Marks the device gone. Only the first mark acts: it keeps err (unless 0) as the port's
  // system error, tells the port (its lines drop and the waits on it end) and calls wake, with
  // which the backend rouses its I/O thread to wind down.
  template <typename Wake>
  void MarkGone(DriverPort& port, int32_t err, Wake&& wake) {
    int32_t expected = 0;
    if (!code_.compare_exchange_strong(expected, SIROLO_E_DEVICE_GONE, std::memory_order_acq_rel))
      return;
    if (err != 0) port.SetSystemError(err);
    port.MarkDeviceGone();
    wake();
  }

  // The driver code for a system call that failed with err: SIROLO_E_DEVICE_GONE when gone (the
  // backend's judgement of err) says the device went away, marked as MarkGone does; otherwise
  // SIROLO_E_IO, err kept as the port's system error.
  template <typename Wake>
  int32_t Fail(DriverPort& port, int32_t err, bool gone, Wake&& wake) {
    if (gone) {
      MarkGone(port, err, wake);
      return SIROLO_E_DEVICE_GONE;
    }
    port.SetSystemError(err);
    return SIROLO_E_IO;
  }

 private:
  std::atomic<int32_t> code_{0};
};

}  // namespace sirolo
