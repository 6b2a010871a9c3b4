// The POSIX host: its backends (simulated lines, tty devices by absolute path, network ports),
// the default device of an index, and what the tty backend knows of the host's devices.
#include "driver/core/host.h"

#include <array>
#include <string>
#include <vector>

#include "driver/net/net.h"
#include "driver/sim/line.h"
#include "driver/tty/device_list.h"
#include "driver/tty/tty.h"
#include "sirolo.h"

namespace sirolo::host {
namespace {

bool IsSimName(const std::string& name) { return name.rfind("sim:", 0) == 0; }

bool IsPath(const std::string& name) { return name.size() > 1 && name[0] == '/'; }

bool IsNetName(const std::string& name) {
  return name.rfind("tcp:", 0) == 0 || name.rfind("rfc2217:", 0) == 0;
}

constexpr std::array kBackends = {
    BackendScheme{"sim", IsSimName, sim::IsSimDeviceName, sim::OpenSimBackend},
    BackendScheme{"tty", IsPath, IsPath, tty::OpenTtyBackend},
    BackendScheme{"net", IsNetName, net::IsNetDeviceName, net::OpenNetBackend},
};

}  // namespace

std::span<const BackendScheme> Backends() { return kBackends; }

std::string DefaultDeviceName(uint8_t index) {
  return "/dev/ttyS" + std::to_string(index);
}

std::string ListDevices() {
  return tty::ListSerialDevices();
}

std::vector<DeviceDescription> DescribeDevices() {
  return tty::DescribeSerialDevices(tty::HostTree());
}

int32_t DescribeDevice(const std::string& name, DeviceDescription* out) {
  return IsPath(name) ? tty::DescribeSerialDevice(tty::DeviceTree{}, name, out)
                      : SIROLO_E_DEVICE_NAME;
}

int32_t DevicePresence(const std::string& name) {
  return tty::DevicePresence(name);
}

bool IsHostDeviceName(const std::string& name) {
  return IsPath(name);
}

int32_t DeviceHolder(const std::string& name) {
  return IsPath(name) ? tty::DeviceHolder(name) : 0;
}

// Threads run until they are joined, also while static objects are destroyed at exit.
bool OtherThreadsEnded() {
  return false;
}

}  // namespace sirolo::host
