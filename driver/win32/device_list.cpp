// The COM ports of a Windows host, without opening any: the system's list
// (HKLM\HARDWARE\DEVICEMAP\SERIALCOMM), each port described from the device manager's record of
// it where there is one (SetupAPI, the Ports class: friendly name, service, maker, the bus's name
// for the device, and the USB identity in its own and its parents' instance ids).
#include <windows.h>
// After windows.h:
#include <cfgmgr32.h>
#include <setupapi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "driver/core/host.h"
#include "driver/win32/usb_ids.h"
#include "driver/win32/win32.h"
#include "sirolo.h"

namespace sirolo::win32 {
namespace {

using host::DeviceDescription;

// The Ports device class, and the device's description as its bus reports it (a USB device's
// product string), as Windows' documentation gives them.
const GUID kPortsClass = {
    0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
const DEVPROPKEY kBusReportedDeviceDesc = {
    {0x540b947e, 0x8b40, 0x45bc, {0xa8, 0xa2, 0x6a, 0x0b, 0x89, 0x4c, 0xbd, 0xa2}}, 4};

// How many devices above a port's the USB identity is looked for in: an interface of a composite
// device, then the device; a vendor's bus (FTDIBUS), then the USB device.
constexpr int kParentsAsked = 3;

std::string Utf8(const wchar_t* text, int length = -1) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return "";
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  if (length < 0 && !out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// "COM3" for "com3" or "\\.\COM3"; the name as it is (upper case) for other devices.
std::string PortName(const std::string& name) {
  const std::string upper = Upper(name);
  return upper.rfind("\\\\.\\", 0) == 0 ? upper.substr(4) : upper;
}

int PortNumber(const std::string& port) {
  return port.size() > 3 && port.compare(0, 3, "COM") == 0 ? std::atoi(port.c_str() + 3) : 0;
}

std::string RegistryProperty(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property) {
  wchar_t buffer[512] = {};
  DWORD type = 0;
  if (!SetupDiGetDeviceRegistryPropertyW(set, device, property, &type,
                                         reinterpret_cast<BYTE*>(buffer), sizeof buffer - 2,
                                         nullptr) ||
      (type != REG_SZ && type != REG_MULTI_SZ))
    return "";
  return Utf8(buffer);
}

std::string BusDescription(HDEVINFO set, SP_DEVINFO_DATA* device) {
  wchar_t buffer[512] = {};
  DEVPROPTYPE type = 0;
  if (!SetupDiGetDevicePropertyW(set, device, &kBusReportedDeviceDesc, &type,
                                 reinterpret_cast<BYTE*>(buffer), sizeof buffer - 2, nullptr, 0) ||
      type != DEVPROP_TYPE_STRING)
    return "";
  return Utf8(buffer);
}

// The COM port name the device was given ("PortName" of its device parameters).
std::string AssignedPort(HDEVINFO set, SP_DEVINFO_DATA* device) {
  HKEY key = SetupDiOpenDevRegKey(set, device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  if (key == INVALID_HANDLE_VALUE) return "";
  wchar_t buffer[64] = {};
  DWORD size = sizeof buffer - 2;
  DWORD type = 0;
  LONG r =
      RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  return r == ERROR_SUCCESS && type == REG_SZ ? Upper(Utf8(buffer)) : "";
}

std::string InstanceId(DEVINST instance) {
  wchar_t buffer[MAX_DEVICE_ID_LEN + 1] = {};
  if (CM_Get_Device_IDW(instance, buffer, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return "";
  return Utf8(buffer);
}

// The USB identity from the port's instance id and its parents': the ids from the nearest that
// has them, the interface from an interface's, the serial number from the USB device's own.
void ReadUsbIdentity(DEVINST instance, DeviceDescription* d) {
  for (int level = 0; level <= kParentsAsked; ++level) {
    UsbInstance usb;
    if (ParseUsbInstanceId(InstanceId(instance), &usb)) {
      if (!d->usb) {
        d->usb = true;
        d->vendor_id = usb.vendor_id;
        d->product_id = usb.product_id;
      }
      if (d->interface_number < 0) d->interface_number = usb.interface_number;
      if (d->serial.empty()) d->serial = usb.serial;
    }
    DEVINST parent = 0;
    if (CM_Get_Parent(&parent, instance, 0) != CR_SUCCESS) break;
    instance = parent;
  }
}

// What the device manager records of each present port, by its COM name.
std::map<std::string, DeviceDescription> DeviceManagerPorts() {
  std::map<std::string, DeviceDescription> ports;
  HDEVINFO set = SetupDiGetClassDevsW(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return ports;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
    const std::string port = AssignedPort(set, &device);
    if (port.empty()) continue;
    DeviceDescription d;
    d.description = host::Printable(RegistryProperty(set, &device, SPDRP_FRIENDLYNAME));
    d.driver = host::Printable(RegistryProperty(set, &device, SPDRP_SERVICE));
    d.manufacturer = host::Printable(RegistryProperty(set, &device, SPDRP_MFG));
    d.product = host::Printable(BusDescription(set, &device));
    if (d.product.empty())
      d.product = host::Printable(RegistryProperty(set, &device, SPDRP_DEVICEDESC));
    ReadUsbIdentity(device.DevInst, &d);
    d.serial = host::Printable(d.serial);
    if (!d.usb) d.interface_number = -1;
    ports.emplace(port, std::move(d));
  }
  SetupDiDestroyDeviceInfoList(set);
  return ports;
}

// The ports the system lists, by number.
std::map<int, std::string> ListedPorts() {
  std::map<int, std::string> ports;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return ports;
  for (DWORD i = 0;; ++i) {
    char value_name[256];
    DWORD name_size = sizeof value_name;
    char data[64];
    DWORD data_size = sizeof data - 1;
    DWORD type = 0;
    LONG r = RegEnumValueA(key, i, value_name, &name_size, nullptr, &type,
                           reinterpret_cast<BYTE*>(data), &data_size);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS || type != REG_SZ) continue;
    data[data_size] = '\0';
    std::string port = data;
    ports.emplace(PortNumber(Upper(port)), port);
  }
  RegCloseKey(key);
  return ports;
}

}  // namespace

std::string ListComPorts() {
  std::string list;
  for (const auto& [number, port] : ListedPorts()) {
    if (!list.empty()) list += '\n';
    list += port;
  }
  return list;
}

std::vector<DeviceDescription> DescribeComPorts() {
  std::map<std::string, DeviceDescription> known = DeviceManagerPorts();
  std::vector<DeviceDescription> ports;
  for (const auto& [number, port] : ListedPorts()) {
    auto found = known.find(Upper(port));
    DeviceDescription d = found != known.end() ? found->second : DeviceDescription{};
    d.path = port;
    d.node = "\\\\.\\" + port;
    ports.push_back(std::move(d));
  }
  return ports;
}

int32_t ComPresence(const std::string& name) {
  const std::string port = PortName(name);
  for (const auto& [number, listed] : ListedPorts())
    if (Upper(listed) == port) return 0;
  char target[512];
  return QueryDosDeviceA(port.c_str(), target, sizeof target) != 0 ? 0 : SIROLO_E_NO_DEVICE;
}

int32_t DescribeComPort(const std::string& name, DeviceDescription* out) {
  const std::string port = PortName(name);
  for (DeviceDescription& d : DescribeComPorts()) {
    if (Upper(d.path) != port) continue;
    *out = std::move(d);
    return 0;
  }
  if (ComPresence(name) != 0) return SIROLO_E_NO_DEVICE;
  *out = DeviceDescription{};
  out->path = name;
  out->node = "\\\\.\\" + port;
  return 0;
}

}  // namespace sirolo::win32
