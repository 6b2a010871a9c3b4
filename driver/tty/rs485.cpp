// The kernel's RS-485 mode of a serial device (TIOCGRS485, TIOCSRS485), for DeviceExtras.
//
// The serial core keeps a port's mode even where its driver cannot switch it: such a port reads
// back as off and refuses to be set (ENOTTY). Devices outside the serial core (pseudo-terminals,
// USB adapters) have neither call.
#include <sys/ioctl.h>

#include <cerrno>

#include "driver/tty/device_extras.h"

namespace sirolo::tty {
namespace {

// The kernel's bits behind SiroloRs485's, one for one.
constexpr uint32_t kOurs = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND |
                           SER_RS485_RX_DURING_TX | SER_RS485_TERMINATE_BUS;
static_assert(SIROLO_RS485_ENABLED == SER_RS485_ENABLED &&
              SIROLO_RS485_RTS_ON_SEND == SER_RS485_RTS_ON_SEND &&
              SIROLO_RS485_RTS_AFTER_SEND == SER_RS485_RTS_AFTER_SEND &&
              SIROLO_RS485_RX_DURING_TX == SER_RS485_RX_DURING_TX &&
              SIROLO_RS485_TERMINATE_BUS == SER_RS485_TERMINATE_BUS);

// The call does not exist for this device.
bool HasNoRs485(int err) {
  return err == ENOTTY || err == ENOSYS || err == EOPNOTSUPP;
}

}  // namespace

serial_rs485 MergeRs485(const serial_rs485& current, const SiroloRs485& wanted) {
  serial_rs485 next = current;
  next.flags = (current.flags & ~kOurs) | (wanted.flags & kOurs);
  next.delay_rts_before_send = wanted.delay_before_send_ms;
  next.delay_rts_after_send = wanted.delay_after_send_ms;
  return next;
}

SiroloRs485 Rs485Of(const serial_rs485& kernel) {
  SiroloRs485 mode{};
  mode.flags = kernel.flags & kOurs;
  mode.delay_before_send_ms = kernel.delay_rts_before_send;
  mode.delay_after_send_ms = kernel.delay_rts_after_send;
  return mode;
}

int32_t DeviceExtras::GetRs485(int fd, SiroloRs485* mode) {
  serial_rs485 kernel{};
  if (ioctl(fd, TIOCGRS485, &kernel) != 0)
    return HasNoRs485(errno) || errno == EINVAL ? SIROLO_E_UNSUPPORTED : Failed(errno);
  *mode = Rs485Of(kernel);
  return 0;
}

int32_t DeviceExtras::SetRs485(int fd, const SiroloRs485& wanted, SiroloRs485* taken) {
  serial_rs485 current{};
  if (ioctl(fd, TIOCGRS485, &current) != 0)
    return HasNoRs485(errno) || errno == EINVAL ? SIROLO_E_UNSUPPORTED : Failed(errno);
  serial_rs485 next = MergeRs485(current, wanted);
  if (ioctl(fd, TIOCSRS485, &next) != 0) {
    const int err = errno;
    if (HasNoRs485(err)) return SIROLO_E_UNSUPPORTED;
    if (err == EINVAL || err == ERANGE) return SIROLO_E_CONFIG;
    if (err == EPERM || err == EACCES) return SIROLO_E_PERMISSION;
    return Failed(err);
  }
  if (!saved_rs485_) saved_rs485_ = current;
  serial_rs485 now{};
  if (ioctl(fd, TIOCGRS485, &now) == 0) next = now;  // else the kernel's answer to the set
  *taken = Rs485Of(next);
  return 0;
}

}  // namespace sirolo::tty
