// What Windows tells of a COM port, as the driver describes it from the device manager's records:
// its friendly name, its service, and for a USB adapter the ids, names and serial number of its
// instance ids. A port the device manager has no record of (a port of wine's) is its name alone.
#include <cstdio>

#include "sirolo.h"
#include "tools/siro/devices.h"

namespace siro::cli {
namespace {

std::string Hex4(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value);
  return text;
}

}  // namespace

DeviceInfo Describe(const std::string& path, const std::string&) {
  DeviceInfo info;
  info.path = path;
  SiroloDeviceInfo d{};
  if (SiroloDescribeDevice(path.c_str(), &d) != 0) return info;
  info.description = d.description;
  info.driver = d.driver;
  if (d.usb != 0) {
    info.vendor_id = Hex4(d.vendor_id);
    info.product_id = Hex4(d.product_id);
    info.serial = d.serial;
    info.manufacturer = d.manufacturer;
    info.product = d.product;
  }
  return info;
}

}  // namespace siro::cli
