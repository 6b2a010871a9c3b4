// What the driver core asks of its host: the backends of the build, the host's serial devices,
// and whether other threads may still be joined. driver/posix answers on POSIX, driver/win32 on
// Windows; the build takes one.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "driver/core/backend.h"

namespace sirolo::host {

// The device-name schemes of this build, in the order a name is offered to them.
std::span<const BackendScheme> Backends();

// The device of an index that nothing maps: "/dev/ttyS<n>" on POSIX, "COM<n+1>" on Windows.
std::string DefaultDeviceName(uint8_t index);

// The serial devices present, one a line with no newline at the end.
std::string ListDevices();

// What the host knows of one serial device (SiroloDeviceInfo); what it does not know stays empty.
struct DeviceDescription {
  std::string path;  // the stable name where there is one, else the node
  std::string node;
  std::string driver;
  std::string description;
  std::string manufacturer;
  std::string product;
  std::string serial;
  bool usb = false;
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  int32_t interface_number = -1;
};

// text with its control characters made '?': a device chooses its own names, and they end up on
// terminals.
inline std::string Printable(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return text;
}

// The serial devices present, described, sorted by path: the devices of ListDevices.
std::vector<DeviceDescription> DescribeDevices();

// The device that name gives: 0, SIROLO_E_NO_DEVICE when nothing is there, SIROLO_E_DEVICE_NAME
// for a name that is no device of the host.
int32_t DescribeDevice(const std::string& name, DeviceDescription* out);

// Whether the host's device name (a name its device backend takes) may be opened now: 0, or
// SIROLO_E_NO_DEVICE, SIROLO_E_PERMISSION, SIROLO_E_NOT_TTY. Names of other schemes are not
// asked.
int32_t DevicePresence(const std::string& name);
// Whether name is one of the host's device names (a path, "COMn"), not a simulated or network
// one.
bool IsHostDeviceName(const std::string& name);

// The process that holds the device (see SiroloDeviceHolder), or 0 when none can be named.
int32_t DeviceHolder(const std::string& name);

// True once the process is ending and the host has ended every other thread already (Windows,
// while a DLL's static objects are destroyed at exit): no thread can be joined then, and a lock
// that one of them held stays held.
bool OtherThreadsEnded();

}  // namespace sirolo::host
