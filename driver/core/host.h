// What the driver core asks of its host: the backends of the build, the host's serial devices,
// and whether other threads may still be joined. driver/posix answers on POSIX, driver/win32 on
// Windows; the build takes one.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "driver/core/backend.h"

namespace sirolo::host {

// The device-name schemes of this build, in the order a name is offered to them.
std::span<const BackendScheme> Backends();

// The device of an index that nothing maps: "/dev/ttyS<n>" on POSIX, "COM<n+1>" on Windows.
std::string DefaultDeviceName(uint8_t index);

// The serial devices present, one a line with no newline at the end.
std::string ListDevices();

// The process that holds the device (see SiroloDeviceHolder), or 0 when none can be named.
int32_t DeviceHolder(const std::string& name);

// True once the process is ending and the host has ended every other thread already (Windows,
// while a DLL's static objects are destroyed at exit): no thread can be joined then, and a lock
// that one of them held stays held.
bool OtherThreadsEnded();

}  // namespace sirolo::host
