// What a tty offers beyond termios: the kernel's RS-485 mode (rs485.cpp) and low latency, the
// kernel's flag and a USB adapter's latency timer in sysfs (latency.cpp).
//
// A tty backend keeps one DeviceExtras for its device and calls it with the port's control mutex
// held. It remembers what the device had before the port first changed a setting, and Restore
// puts that back when the port closes, as the termios settings come back.
#pragma once

#include <linux/serial.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "sirolo.h"

namespace sirolo::tty {

// The RS-485 mode that wanted asks for over the kernel's current one: the bits and delays of
// SiroloRs485 as wanted has them, everything else (addressing, the addresses, bits this driver
// does not know) as current has it.
serial_rs485 MergeRs485(const serial_rs485& current, const SiroloRs485& wanted);
// The kernel's mode in SiroloRs485's terms.
SiroloRs485 Rs485Of(const serial_rs485& kernel);

// The sysfs attribute of a USB serial adapter's latency timer for the character device with this
// number, under sys: <sys>/dev/char/<major>:<minor>/device/latency_timer (the attribute may not
// exist).
std::string LatencyTimerPath(const std::string& sys, dev_t device);

class DeviceExtras {
 public:
  // sys: where sysfs is; by default the environment variable SIROLO_SYSFS when it is set (a
  // stored tree, for tests), else "/sys".
  DeviceExtras() : DeviceExtras(DefaultSysfs()) {}
  explicit DeviceExtras(std::string sys) : sys_(std::move(sys)) {}
  static std::string DefaultSysfs();

  // As the Backend members of the same names, on the device open at fd. SIROLO_E_IO for a system
  // call that failed otherwise than the facility's absence says: its errno in last_error().
  int32_t GetRs485(int fd, SiroloRs485* mode);
  int32_t SetRs485(int fd, const SiroloRs485& wanted, SiroloRs485* taken);
  int32_t SetLowLatency(int fd, bool on, uint32_t* applied);
  int32_t GetLowLatency(int fd, uint32_t* state, int32_t* timer_ms);

  // Puts back the RS-485 mode, the low-latency flag and the latency timer as they were before
  // the calls above first changed them. Failures are ignored: the port is closing.
  void Restore(int fd);

  int last_error() const { return last_error_; }

 private:
  int32_t Failed(int err);

  const std::string sys_;
  int last_error_ = 0;
  std::optional<serial_rs485> saved_rs485_;
  std::optional<bool> saved_low_latency_;
  std::optional<int> saved_timer_;
};

}  // namespace sirolo::tty
