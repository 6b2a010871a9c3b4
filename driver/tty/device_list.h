// The serial devices of a POSIX host as sysfs and udev show them: listed, described, and looked
// at while a caller waits for one to come (back).
//
// Nothing here opens a device (an open would raise DTR). Any thread; no state is kept.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/core/host.h"

namespace sirolo::tty {

// Whether path leads to a character device.
bool IsCharacterDevice(const std::string& path);

// Where the devices are looked for: the system's trees, or stored copies of them (tests), whose
// /dev holds plain files where the system has device nodes.
struct DeviceTree {
  std::string sys = "/sys";
  std::string dev = "/dev";
  bool (*is_node)(const std::string& path) = IsCharacterDevice;
};

// The trees the host's devices are listed from: the system's, or a stored copy of them when the
// environment variable SIROLO_DEVICE_TREE names one (its sys/ and dev/, plain files standing for
// the nodes), so that programs which list devices can be tested on stored trees.
DeviceTree HostTree();

// The serial devices present, sorted by path: each tty that a driver stands behind
// (<sys>/class/tty/<name>/device exists; a UART port of type 0 has no chip and is left out) with
// a node in <dev>, by its <dev>/serial/by-id link where it has one, and every by-id link beside.
// A device lacks what sysfs does not say; none is left out for it.
std::vector<host::DeviceDescription> DescribeSerialDevices(const DeviceTree& tree = {});

// The device that name leads to: a listed one as listed (but with name itself as its path when
// name is a link, the caller's own stable name), any other tty (a pseudo-terminal) with its path
// and node alone. 0, SIROLO_E_NO_DEVICE when nothing is at name, SIROLO_E_NOT_TTY when name leads
// to something that is no device node.
int32_t DescribeSerialDevice(const DeviceTree& tree, const std::string& name,
                             host::DeviceDescription* out);

// Whether the device at path may be opened now: 0 for a character device this process may read
// and write, SIROLO_E_NO_DEVICE when nothing is there, SIROLO_E_PERMISSION, SIROLO_E_NOT_TTY for
// anything else.
int32_t DevicePresence(const std::string& path);

}  // namespace sirolo::tty
