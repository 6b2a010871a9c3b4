// POSIX serial devices and pseudo-terminals: what the driver core asks of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "driver/core/backend.h"
#include "driver/core/port.h"

namespace sirolo::tty {

// Opens the tty at path for port, exclusively, in raw mode with the port's configuration, and
// starts its I/O thread. On failure returns null with *code set (SIROLO_E_NO_DEVICE,
// _NOT_TTY, _DEVICE_BUSY, _CONFIG or _IO, the errno kept with the port) and leaves the device as
// it found it.
std::unique_ptr<Backend> OpenTtyBackend(DriverPort& port, const std::string& path, int32_t* code);

// The serial devices present, one path a line with no newline at the end: each by its
// /dev/serial/by-id name where it has one, else by its /dev name. Sorted.
std::string ListSerialDevices();

}  // namespace sirolo::tty
