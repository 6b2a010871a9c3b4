// The host's devices on POSIX: paths, opened by the tty backend.
#include "driver/core/host.h"

#include "driver/net/net.h"
#include "driver/tty/tty.h"

namespace sirolo::host {

bool IsDeviceName(const std::string& name) {
  return name.size() > 1 && name[0] == '/';
}

std::string DefaultDeviceName(uint8_t index) {
  return "/dev/ttyS" + std::to_string(index);
}

std::unique_ptr<Backend> OpenDevice(DriverPort& port, const std::string& name, int32_t* code) {
  return tty::OpenTtyBackend(port, name, code);
}

bool IsNetworkName(const std::string& name) {
  return net::IsNetDeviceName(name);
}

std::unique_ptr<Backend> OpenNetwork(DriverPort& port, const std::string& name, int32_t* code) {
  return net::OpenNetBackend(port, name, code);
}

std::string ListDevices() {
  return tty::ListSerialDevices();
}

int32_t DeviceHolder(const std::string& name) {
  return !name.empty() && name[0] == '/' ? tty::DeviceHolder(name) : 0;
}

// Threads run until they are joined, also while static objects are destroyed at exit.
bool OtherThreadsEnded() {
  return false;
}

}  // namespace sirolo::host
