// Low latency on a tty, for DeviceExtras: the kernel's ASYNC_LOW_LATENCY flag (TIOCGSERIAL,
// TIOCSSERIAL; a user may change it without privileges) and a USB serial adapter's latency timer,
// the attribute latency_timer of the adapter's port in sysfs (FTDI's: 16 ms at start, written by
// root alone unless a udev rule says otherwise).
//
// FTDI's driver sets its timer to 1 ms itself when the flag is set and back to 16 ms when it is
// cleared, so the timer is read before the flag changes and put back after it.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "driver/tty/device_extras.h"

namespace sirolo::tty {
namespace {

// The call does not exist for this device (a pseudo-terminal answers ENOTTY).
bool HasNoFlag(int err) {
  return err == ENOTTY || err == ENOSYS || err == EOPNOTSUPP || err == EINVAL;
}

bool MeansDenied(int err) {
  return err == EACCES || err == EPERM || err == EROFS;
}

// 0 and the timer in ms, or the errno of the failed read (ENOENT: no timer).
int ReadTimer(const std::string& path, int* ms) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char text[16] = {};
  ssize_t n = read(fd, text, sizeof text - 1);
  int err = n < 0 ? errno : 0;
  close(fd);
  if (err != 0) return err;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || value < 0 || value > 255) return EINVAL;
  *ms = static_cast<int>(value);
  return 0;
}

int WriteTimer(const std::string& path, int ms) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char text[16];
  int length = std::snprintf(text, sizeof text, "%d\n", ms);
  ssize_t n = write(fd, text, static_cast<size_t>(length));
  int err = n < 0 ? errno : 0;
  if (close(fd) != 0 && err == 0) err = errno;
  return err;
}

// The flag as the device has it: 0, or the errno of the failed call.
int ReadFlag(int fd, bool* on) {
  serial_struct serial{};
  if (ioctl(fd, TIOCGSERIAL, &serial) != 0) return errno;
  *on = (serial.flags & ASYNC_LOW_LATENCY) != 0;
  return 0;
}

int WriteFlag(int fd, bool on) {
  serial_struct serial{};
  if (ioctl(fd, TIOCGSERIAL, &serial) != 0) return errno;
  if (((serial.flags & ASYNC_LOW_LATENCY) != 0) == on) return 0;
  serial.flags ^= ASYNC_LOW_LATENCY;
  return ioctl(fd, TIOCSSERIAL, &serial) == 0 ? 0 : errno;
}

std::string TimerPathOf(const std::string& sys, int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return "";
  return LatencyTimerPath(sys, st.st_rdev);
}

}  // namespace

std::string DeviceExtras::DefaultSysfs() {
  const char* root = std::getenv("SIROLO_SYSFS");
  return root != nullptr && *root != '\0' ? root : "/sys";
}

std::string LatencyTimerPath(const std::string& sys, dev_t device) {
  return sys + "/dev/char/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)) +
         "/device/latency_timer";
}

int32_t DeviceExtras::Failed(int err) {
  last_error_ = err;
  return SIROLO_E_IO;
}

int32_t DeviceExtras::SetLowLatency(int fd, bool on, uint32_t* applied) {
  const std::string timer = TimerPathOf(sys_, fd);
  int ms = -1;
  int timer_err = timer.empty() ? ENOENT : ReadTimer(timer, &ms);
  const bool has_timer = timer_err == 0;
  if (!has_timer && timer_err != ENOENT && timer_err != ENOTDIR && !MeansDenied(timer_err))
    return Failed(timer_err);
  bool flag = false;
  int flag_err = ReadFlag(fd, &flag);
  const bool has_flag = flag_err == 0;
  if (!has_flag && !HasNoFlag(flag_err)) return Failed(flag_err);
  if (!has_flag && !has_timer) {
    return MeansDenied(timer_err) ? SIROLO_E_PERMISSION : SIROLO_E_UNSUPPORTED;
  }

  // What each facility is to be: on, the least latency; off, what the port found, where it
  // changed it (and nothing otherwise).
  std::optional<bool> flag_wanted;
  std::optional<int> timer_wanted;
  if (on) {
    flag_wanted = true;
    timer_wanted = 1;
    // Before the flag moves the timer: what to put back is what the port found.
    if (has_timer && ms != 1 && !saved_timer_) saved_timer_ = ms;
  } else {
    flag_wanted = saved_low_latency_;
    timer_wanted = saved_timer_;
  }

  bool denied = false;
  if (has_flag && flag_wanted && *flag_wanted != flag) {
    if (!saved_low_latency_) saved_low_latency_ = flag;
    if (int err = WriteFlag(fd, *flag_wanted)) {
      if (!MeansDenied(err)) return Failed(err);
      denied = true;
    }
  }
  if (has_timer && timer_wanted) {
    int now = -1;
    if (ReadTimer(timer, &now) != 0 || now != *timer_wanted) {
      if (int err = WriteTimer(timer, *timer_wanted)) {
        if (!MeansDenied(err)) return Failed(err);
        denied = true;
      }
    }
  }
  if (!on && !denied) {  // back as found: nothing more to put back at close
    saved_low_latency_.reset();
    saved_timer_.reset();
  }
  uint32_t state = 0;
  if (int32_t code = GetLowLatency(fd, &state, nullptr)) return code;
  if (on && state == 0 && denied) return SIROLO_E_PERMISSION;
  if (applied != nullptr) *applied = state;
  return 0;
}

int32_t DeviceExtras::GetLowLatency(int fd, uint32_t* state, int32_t* timer_ms) {
  const std::string timer = TimerPathOf(sys_, fd);
  int ms = -1;
  const int timer_err = timer.empty() ? ENOENT : ReadTimer(timer, &ms);
  bool flag = false;
  const int flag_err = ReadFlag(fd, &flag);
  if (flag_err != 0 && !HasNoFlag(flag_err)) return Failed(flag_err);
  if (flag_err != 0 && timer_err != 0) return SIROLO_E_UNSUPPORTED;
  *state = (flag_err == 0 && flag ? SIROLO_LATENCY_FLAG : 0u) |
           (timer_err == 0 && ms <= 1 ? SIROLO_LATENCY_TIMER : 0u);
  if (timer_ms != nullptr) *timer_ms = timer_err == 0 ? ms : -1;
  return 0;
}

void DeviceExtras::Restore(int fd) {
  if (saved_rs485_) {
    serial_rs485 mode = *saved_rs485_;
    ioctl(fd, TIOCSRS485, &mode);
  }
  if (saved_low_latency_) WriteFlag(fd, *saved_low_latency_);
  if (saved_timer_) {
    const std::string timer = TimerPathOf(sys_, fd);
    if (!timer.empty()) WriteTimer(timer, *saved_timer_);
  }
  saved_rs485_.reset();
  saved_low_latency_.reset();
  saved_timer_.reset();
}

}  // namespace sirolo::tty
