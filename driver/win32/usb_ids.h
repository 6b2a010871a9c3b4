// What a Windows device instance id tells of a USB device: the bus's own names for it, as the
// device manager shows them under "Device instance path". Plain text work, no system call.
#pragma once

#include <cstdint>
#include <string>

namespace sirolo::win32 {

struct UsbInstance {
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  int32_t interface_number = -1;  // MI_xx: the id is one interface's of a composite device
  std::string serial;             // the instance part where the device's serial number made it
};

// Reads an instance id: "USB\VID_0403&PID_6001\A50285BI" (a device with serial number A50285BI),
// "USB\VID_2E8A&PID_000A&MI_00\6&2A5F1E&0&0000" (interface 0; the system made up the instance
// part, which holds '&'), a vendor bus's "FTDIBUS\VID_0403+PID_6001+A50285BIA\0000" (ids only).
// False for an id without VID_ and PID_ (a UART's "ACPI\PNP0501\1").
bool ParseUsbInstanceId(const std::string& id, UsbInstance* out);

}  // namespace sirolo::win32
