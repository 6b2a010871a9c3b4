// What sysfs tells of a serial device on Linux.
//
// /sys/class/tty/<name>/device is the device that the tty belongs to (a UART port, a USB
// serial converter's port, a USB interface of a modem); its driver link names the kernel
// driver. The USB device it belongs to is the nearest directory above with an idVendor file.
#include "tools/siro/devices.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace siro::cli {
namespace {

std::string ReadLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  return line;
}

std::string RealPath(const std::string& path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) != nullptr ? real : "";
}

std::string BaseName(const std::string& path) {
  size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

DeviceInfo Describe(const std::string& path, const std::string& sys_root) {
  DeviceInfo info;
  info.path = path;
  std::string real = RealPath(path);
  info.tty = BaseName(real.empty() ? path : real);
  std::string device = RealPath(sys_root + "/class/tty/" + info.tty + "/device");
  if (device.empty()) return info;
  std::string driver = RealPath(device + "/driver");
  if (!driver.empty()) info.driver = BaseName(driver);
  const std::string root = RealPath(sys_root);
  for (std::string dir = device; dir.size() > root.size() && dir.rfind(root, 0) == 0;
       dir = dir.substr(0, dir.find_last_of('/'))) {
    std::string vendor = ReadLine(dir + "/idVendor");
    if (vendor.empty()) continue;
    info.vendor_id = vendor;
    info.product_id = ReadLine(dir + "/idProduct");
    info.serial = ReadLine(dir + "/serial");
    info.manufacturer = ReadLine(dir + "/manufacturer");
    info.product = ReadLine(dir + "/product");
    break;
  }
  return info;
}

}  // namespace siro::cli
