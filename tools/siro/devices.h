// What the system tells of a serial device: the driver behind it, and for a USB device its
// vendor and product ids, serial number and names. devices_posix.cpp reads sysfs,
// devices_win32.cpp asks the driver (the device manager's records); the build takes one.
#pragma once

#include <string>

namespace siro::cli {

struct DeviceInfo {
  std::string path;  // as listed: a /dev/serial/by-id name where there is one
  std::string tty;   // the kernel's name: ttyUSB0 (empty on Windows)
  std::string description;  // Windows' friendly name: "USB Serial Port (COM3)" (empty on POSIX)
  std::string driver;
  std::string vendor_id;  // four hex digits, empty when not a USB device
  std::string product_id;
  std::string serial;
  std::string manufacturer;
  std::string product;
};

// Describes the device at path from the sysfs tree at sys_root ("/sys", unused on Windows); what
// the system does not have stays empty.
DeviceInfo Describe(const std::string& path, const std::string& sys_root = "/sys");

}  // namespace siro::cli
