// Finding the serial devices present, without opening any (an open would raise DTR).
//
// A tty is a serial device when a driver stands behind it: /sys/class/tty/<name>/device exists
// (virtual consoles and pseudo-terminals have none). A UART port that the kernel reserved but
// found no chip for reads type 0 and is left out. Without sysfs the usual /dev names are taken
// as they are.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "driver/tty/tty.h"

namespace sirolo::tty {
namespace {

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

bool IsCharDevice(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

bool IsSerialTty(const std::string& name) {
  const std::string base = "/sys/class/tty/" + name;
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

}  // namespace

std::string ListSerialDevices() {
  std::vector<std::string> devices;
  std::vector<std::string> ttys = Entries("/sys/class/tty");
  if (!ttys.empty()) {
    for (const std::string& name : ttys)
      if (IsSerialTty(name) && IsCharDevice("/dev/" + name)) devices.push_back("/dev/" + name);
  } else {
    for (const std::string& name : Entries("/dev"))
      if (HasUsualName(name) && IsCharDevice("/dev/" + name)) devices.push_back("/dev/" + name);
  }

  // The by-id link of each device, the first in name order where it has several.
  std::map<std::string, std::string> by_id;
  const std::string kById = "/dev/serial/by-id/";
  for (const std::string& link : Entries(kById)) {
    char target[PATH_MAX];
    if (realpath((kById + link).c_str(), target) != nullptr) by_id.emplace(target, kById + link);
  }

  std::vector<std::string> names;
  for (const std::string& device : devices) {
    auto alias = by_id.find(device);
    if (alias == by_id.end()) {
      names.push_back(device);
    } else {
      names.push_back(alias->second);
      by_id.erase(alias);
    }
  }
  // A link whose device the scan above did not see still names a serial device.
  for (const auto& [target, link] : by_id) names.push_back(link);
  std::sort(names.begin(), names.end());

  std::string list;
  for (const std::string& name : names) {
    if (!list.empty()) list += '\n';
    list += name;
  }
  return list;
}

}  // namespace sirolo::tty
