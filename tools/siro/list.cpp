// siro list: the serial devices present, as the driver lists them, with what sysfs tells.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "sirolo.h"
#include "tools/siro/cli.h"
#include "tools/siro/devices.h"
#include "tools/siro/host.h"

namespace siro::cli {
namespace {

const char kListUsage[] = "usage: siro list\n";
}  // namespace

int List(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::printf("%s%s", kListUsage, kListHelp);
      return kOk;
    }
    std::fprintf(stderr, "siro list: unknown argument %s\n%s", arg.c_str(), kListUsage);
    return kUsage;
  }
  int32_t length = SiroloListDevices(nullptr, 0);
  std::vector<char> buffer(static_cast<size_t>(length) + 1);
  SiroloListDevices(buffer.data(), static_cast<int32_t>(buffer.size()));
  std::vector<DeviceInfo> devices;
  std::string list(buffer.data());
  for (size_t start = 0; start < list.size();) {
    size_t end = list.find('\n', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) devices.push_back(Describe(list.substr(start, end - start)));
    start = end + 1;
  }
  if (devices.empty()) {
    Say("list", "no serial devices found");
    return kOk;
  }
  size_t width = 0;
  for (const DeviceInfo& d : devices) width = std::max(width, d.path.size());
  for (const DeviceInfo& d : devices) {
    std::string line = d.path + std::string(width - d.path.size() + 2, ' ') + d.tty;
    if (!d.description.empty()) line += (d.tty.empty() ? "" : "  ") + d.description;
    if (!d.driver.empty()) line += "  " + d.driver;
    if (!d.vendor_id.empty()) {
      line += "  usb " + d.vendor_id + ":" + d.product_id;
      std::string name = d.manufacturer;
      if (!d.product.empty()) name += (name.empty() ? "" : " ") + d.product;
      if (!name.empty()) line += " " + name;
      if (!d.serial.empty()) line += "  serial " + d.serial;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::printf("%s\n", line.c_str());
  }
  return kOk;
}

}  // namespace siro::cli
