// Finding and describing the serial devices present, without opening any (an open would raise
// DTR).
//
// A tty is a serial device when a driver stands behind it: <sys>/class/tty/<name>/device exists
// (virtual consoles and pseudo-terminals have none). A UART port that the kernel reserved but
// found no chip for reads type 0 and is left out. Without sysfs the usual /dev names are taken as
// they are.
//
// What a device is comes from the directories above its tty in sysfs: the device link names the
// port (a UART's port, a USB serial converter's port, a USB interface of a modem), whose driver
// link names the kernel driver (past the serial core's own "ctrl" and "port" devices, which newer
// kernels put between a UART and its tty); the nearest directory above with bInterfaceNumber is
// the USB interface, and the nearest with idVendor the USB device with its ids and names.
#include "driver/tty/device_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "driver/tty/tty.h"
#include "sirolo.h"

namespace sirolo::tty {
namespace {

using host::DeviceDescription;

std::vector<std::string> Entries(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::string RealPath(const std::string& path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) != nullptr ? real : "";
}

std::string BaseName(const std::string& path) {
  size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string Parent(const std::string& path) {
  size_t cut = path.find_last_of('/');
  return cut == std::string::npos || cut == 0 ? "/" : path.substr(0, cut);
}

// The first line of a sysfs attribute, without its newline and trailing blanks, printable;
// empty when the attribute is missing.
std::string ReadText(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.pop_back();
  return host::Printable(std::move(line));
}

// A sysfs attribute holding a hexadecimal number below limit (idVendor "0403",
// bInterfaceNumber "00").
bool ReadHex(const std::string& path, unsigned long limit, unsigned long* value) {
  std::string text = ReadText(path);
  if (text.empty() || text.size() > 8) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text.c_str(), &end, 16);
  if (errno != 0 || *end != '\0' || v > limit) return false;
  *value = v;
  return true;
}

bool IsSerialTty(const std::string& sys, const std::string& name) {
  const std::string base = sys + "/class/tty/" + name;
  if (!Exists(base + "/device")) return false;
  if (std::FILE* type = std::fopen((base + "/type").c_str(), "r")) {
    int value = -1;
    bool read = std::fscanf(type, "%d", &value) == 1;
    std::fclose(type);
    if (read && value == 0) return false;
  }
  return true;
}

bool HasUsualName(const std::string& name) {
  for (const char* prefix : {"ttyS", "ttyUSB", "ttyACM"})
    if (name.rfind(prefix, 0) == 0) return true;
  return false;
}

// The node's name under /dev: the DEVNAME of the tty's uevent, else its sysfs name, in which the
// kernel writes a '/' of the node's name as '!'.
std::string NodeName(const std::string& sys, const std::string& name) {
  std::ifstream uevent(sys + "/class/tty/" + name + "/uevent");
  for (std::string line; std::getline(uevent, line);) {
    if (line.rfind("DEVNAME=", 0) == 0 && line.size() > 8) return line.substr(8);
  }
  std::string node = name;
  std::replace(node.begin(), node.end(), '!', '/');
  return node;
}

// The bus a driver belongs to: <sys>/bus/<bus>/drivers/<driver>.
std::string BusOf(const std::string& driver) {
  return BaseName(Parent(Parent(driver)));
}

// Fills in what sysfs says of the tty name, whose node is already in d.
void DescribeTty(const std::string& sys, const std::string& name, DeviceDescription* d) {
  const std::string root = RealPath(sys);
  const std::string device = RealPath(sys + "/class/tty/" + name + "/device");
  if (root.empty() || device.empty()) return;
  auto inside = [&](const std::string& dir) {
    return dir.size() > root.size() && dir.rfind(root + "/", 0) == 0;
  };
  // The serial core's controller and port devices stand between a UART and its tty; their
  // drivers ("ctrl", "port") say nothing of the UART.
  for (std::string dir = device; inside(dir); dir = Parent(dir)) {
    const std::string driver = RealPath(dir + "/driver");
    if (driver.empty()) break;
    if (BusOf(driver) != "serial-base") {
      d->driver = BaseName(driver);
      break;
    }
  }
  for (std::string dir = device; inside(dir); dir = Parent(dir)) {
    unsigned long value = 0;
    if (d->interface_number < 0 && ReadHex(dir + "/bInterfaceNumber", 0xFF, &value)) {
      d->interface_number = static_cast<int32_t>(value);
      d->description = ReadText(dir + "/interface");
    }
    unsigned long vendor = 0;
    unsigned long product = 0;
    if (!ReadHex(dir + "/idVendor", 0xFFFF, &vendor)) continue;
    if (ReadHex(dir + "/idProduct", 0xFFFF, &product)) {
      d->usb = true;
      d->vendor_id = static_cast<uint16_t>(vendor);
      d->product_id = static_cast<uint16_t>(product);
    }
    d->serial = ReadText(dir + "/serial");
    d->manufacturer = ReadText(dir + "/manufacturer");
    d->product = ReadText(dir + "/product");
    break;
  }
  if (!d->usb) d->interface_number = -1;
}

}  // namespace

bool IsCharacterDevice(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

std::vector<DeviceDescription> DescribeSerialDevices(const DeviceTree& tree) {
  // Each device as its tty name and node.
  std::vector<std::pair<std::string, std::string>> ttys;
  std::vector<std::string> names = Entries(tree.sys + "/class/tty");
  if (!names.empty()) {
    for (const std::string& name : names) {
      if (!IsSerialTty(tree.sys, name)) continue;
      std::string node = tree.dev + "/" + NodeName(tree.sys, name);
      if (tree.is_node(node)) ttys.emplace_back(name, node);
    }
  } else {
    for (const std::string& name : Entries(tree.dev)) {
      std::string node = tree.dev + "/" + name;
      if (HasUsualName(name) && tree.is_node(node)) ttys.emplace_back(name, node);
    }
  }

  // The by-id link of each node, the first in name order where it has several.
  std::map<std::string, std::string> by_id;
  const std::string links = tree.dev + "/serial/by-id/";
  for (const std::string& link : Entries(links)) {
    std::string target = RealPath(links + link);
    if (!target.empty()) by_id.emplace(target, links + link);
  }

  std::vector<DeviceDescription> devices;
  for (const auto& [name, node] : ttys) {
    DeviceDescription d;
    d.node = node;
    d.path = node;
    auto alias = by_id.find(RealPath(node));
    if (alias != by_id.end()) {
      d.path = alias->second;
      by_id.erase(alias);
    }
    DescribeTty(tree.sys, name, &d);
    devices.push_back(std::move(d));
  }
  // A link whose device the scan above did not see still names a serial device.
  for (const auto& [target, link] : by_id) {
    DeviceDescription d;
    d.path = link;
    d.node = target;
    DescribeTty(tree.sys, BaseName(target), &d);
    devices.push_back(std::move(d));
  }
  std::sort(devices.begin(), devices.end(),
            [](const DeviceDescription& a, const DeviceDescription& b) { return a.path < b.path; });
  return devices;
}

int32_t DescribeSerialDevice(const DeviceTree& tree, const std::string& name,
                             DeviceDescription* out) {
  const std::string real = RealPath(name);
  if (real.empty()) return SIROLO_E_NO_DEVICE;
  struct stat st;
  const bool is_link = lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  for (DeviceDescription& d : DescribeSerialDevices(tree)) {
    if (RealPath(d.node) != real) continue;
    if (is_link) d.path = name;
    *out = std::move(d);
    return 0;
  }
  if (!tree.is_node(real)) return SIROLO_E_NOT_TTY;
  *out = DeviceDescription{};
  out->path = name;
  out->node = real;
  return 0;
}

int32_t DevicePresence(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return errno == EACCES ? SIROLO_E_PERMISSION : SIROLO_E_NO_DEVICE;
  if (!S_ISCHR(st.st_mode)) return SIROLO_E_NOT_TTY;
  if (faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0)
    return errno == ENOENT ? SIROLO_E_NO_DEVICE : SIROLO_E_PERMISSION;
  return 0;
}

DeviceTree HostTree() {
  const char* stored = std::getenv("SIROLO_DEVICE_TREE");
  if (stored == nullptr || *stored == '\0') return {};
  const std::string root(stored);
  return {root + "/sys", root + "/dev", [](const std::string& path) {
            struct stat st;
            return stat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISCHR(st.st_mode));
          }};
}

std::string ListSerialDevices() {
  std::string list;
  for (const DeviceDescription& d : DescribeSerialDevices(HostTree())) {
    if (!list.empty()) list += '\n';
    list += d.path;
  }
  return list;
}

}  // namespace sirolo::tty
