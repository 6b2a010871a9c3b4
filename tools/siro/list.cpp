// siro list: the serial devices present, as the driver describes them (SiroloDescribeDevices):
// each by the name to open it by, stable where the system has one, with what the system knows
// of it. A device is listed whatever it lacks.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "examples/xmodem/printable.h"
#include "sirolo.h"
#include "tools/siro/cli.h"
#include "tools/siro/host.h"

namespace siro::cli {
namespace {

const char kListUsage[] = "usage: siro list\n";

std::string BaseName(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string Hex4(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value);
  return text;
}

// What is said of a device after its name and kernel name and driver.
std::string Identity(const SiroloDeviceInfo& d) {
  std::string text;
  auto add = [&text](const std::string& part) {
    if (!part.empty()) text += (text.empty() ? "" : "  ") + part;
  };
  if (d.usb) {
    add("usb " + Hex4(d.vendor_id) + ":" + Hex4(d.product_id));
    if (d.interface_number > 0) add("interface " + std::to_string(d.interface_number));
  }
  if (d.serial[0] != '\0') add(std::string("serial ") + d.serial);
  std::string names = d.manufacturer;
  if (d.product[0] != '\0') names += (names.empty() ? "" : " ") + std::string(d.product);
  if (d.description[0] != '\0')
    names += (names.empty() ? "" : " ") + ("(" + std::string(d.description) + ")");
  add(names);
  return text;
}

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
  // Devices may come between the count and the fill: ask again until the list fits.
  std::vector<SiroloDeviceInfo> devices;
  for (int32_t count = SiroloDescribeDevices(nullptr, 0);;) {
    if (count <= 0) break;
    devices.resize(static_cast<size_t>(count));
    int32_t now = SiroloDescribeDevices(devices.data(), count);
    if (now <= count) {
      devices.resize(static_cast<size_t>(std::max(now, 0)));
      break;
    }
    count = now;
  }
  if (devices.empty()) {
    Say("list", "no serial devices found");
    return kOk;
  }
  // A device chooses its own names (its maker's, its product's, its serial number, and through
  // udev its by-id link): the driver turns their control characters into '?', and what is left
  // that a terminal might act on is made printable here.
  struct Shown {
    std::string path, node, driver, identity;
  };
  std::vector<Shown> shown;
  size_t path_width = 0;
  size_t node_width = 0;
  size_t driver_width = 0;
  for (const SiroloDeviceInfo& d : devices) {
    using xmodem::Printable;
    shown.push_back({Printable(d.path), Printable(BaseName(d.node)), Printable(d.driver),
                     Printable(Identity(d))});
    path_width = std::max(path_width, shown.back().path.size());
    node_width = std::max(node_width, shown.back().node.size());
    driver_width = std::max(driver_width, shown.back().driver.size());
  }
  for (const Shown& d : shown) {
    auto column = [](const std::string& text, size_t width) {
      return text + std::string(width - text.size() + 2, ' ');
    };
    std::string line = column(d.path, path_width) + column(d.node, node_width);
    const std::string& identity = d.identity;
    line += identity.empty() ? d.driver : column(d.driver, driver_width) + identity;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::printf("%s\n", line.c_str());
  }
  return kOk;
}

}  // namespace siro::cli
