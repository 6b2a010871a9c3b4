// The Windows host: its backends (simulated lines, COM ports and network ports), the default
// device of an index, and the end of the process, which Windows tells a DLL in DllMain.
#include "driver/core/host.h"

#include <windows.h>

#include <array>
#include <atomic>
#include <cctype>
#include <string>
#include <vector>

#include "driver/net/net.h"
#include "driver/sim/line.h"
#include "driver/win32/win32.h"
#include "sirolo.h"

namespace sirolo::host {
namespace {

// Set when the DLL is unloaded because the process ends: Windows has ended every other thread
// by then, before it destroys the DLL's static objects.
std::atomic<bool> g_process_ending{false};

bool IsComName(const std::string& name) {
  if (name.size() < 4 || name.size() > 6) return false;
  for (size_t i = 0; i < 3; ++i)
    if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i]) return false;
  if (name[3] == '0') return false;
  for (size_t i = 3; i < name.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

bool IsSimName(const std::string& name) { return name.rfind("sim:", 0) == 0; }

bool IsDeviceName(const std::string& name) {
  return IsComName(name) || (name.rfind("\\\\.\\", 0) == 0 && name.size() > 4);
}

bool IsNetName(const std::string& name) {
  return name.rfind("tcp:", 0) == 0 || name.rfind("rfc2217:", 0) == 0;
}

const std::array kBackends = {
    BackendScheme{"sim", IsSimName, sim::IsSimDeviceName, sim::OpenSimBackend},
    BackendScheme{"com", IsDeviceName, IsDeviceName, win32::OpenComBackend},
    BackendScheme{"net", IsNetName, net::IsNetDeviceName, net::OpenNetBackend},
};

}  // namespace

std::span<const BackendScheme> Backends() { return kBackends; }

std::string DefaultDeviceName(uint8_t index) {
  return "COM" + std::to_string(index + 1);
}

std::string ListDevices() {
  return win32::ListComPorts();
}

std::vector<DeviceDescription> DescribeDevices() {
  return win32::DescribeComPorts();
}

int32_t DescribeDevice(const std::string& name, DeviceDescription* out) {
  return IsDeviceName(name) ? win32::DescribeComPort(name, out) : SIROLO_E_DEVICE_NAME;
}

int32_t DevicePresence(const std::string& name) {
  return win32::ComPresence(name);
}

bool IsHostDeviceName(const std::string& name) {
  return IsDeviceName(name);
}

// Windows names no process that holds a COM port.
int32_t DeviceHolder(const std::string&) {
  return 0;
}

bool OtherThreadsEnded() {
  return g_process_ending.load(std::memory_order_acquire);
}

}  // namespace sirolo::host

// The C runtime calls this before it destroys the DLL's static objects.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved != nullptr)
    sirolo::host::g_process_ending.store(true, std::memory_order_release);
  return TRUE;
}
