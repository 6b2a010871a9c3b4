// What the driver core asks of its host: the host's serial devices, and whether other threads may
// still be joined. driver/tty answers on POSIX, driver/win32 on Windows; the build takes one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "driver/core/backend.h"

namespace sirolo::host {

// True when name is a device name of the host: a path on POSIX ("/dev/ttyUSB0"), COMn or a
// "\\.\" device name on Windows.
bool IsDeviceName(const std::string& name);

// The device of an index that nothing maps: "/dev/ttyS<n>" on POSIX, "COM<n+1>" on Windows.
std::string DefaultDeviceName(uint8_t index);

// Opens the device for port; on failure null with *code set.
std::unique_ptr<Backend> OpenDevice(DriverPort& port, const std::string& name, int32_t* code);

// Network devices ("tcp:", "rfc2217:"), where the build has them (driver/net on POSIX; none on
// Windows, whose build takes no such name): whether name is one, and opening it.
bool IsNetworkName(const std::string& name);
std::unique_ptr<Backend> OpenNetwork(DriverPort& port, const std::string& name, int32_t* code);

// The serial devices present, one a line with no newline at the end.
std::string ListDevices();

// The process that holds the device (see SiroloDeviceHolder), or 0 when none can be named.
int32_t DeviceHolder(const std::string& name);

// True once the process is ending and the host has ended every other thread already (Windows,
// while a DLL's static objects are destroyed at exit): no thread can be joined then, and a lock
// that one of them held stays held.
bool OtherThreadsEnded();

}  // namespace sirolo::host
