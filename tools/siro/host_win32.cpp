// The siro tool on Windows: COM ports by their names, and the console's events in place of
// signals. Windows says why a port is refused in its own words alone: it names no process that
// holds a COM port, and keeps no group of users for one.
#include <cctype>

#include "tools/siro/host.h"

namespace siro::cli {

std::string PermissionHint(const std::string&) {
  return "";
}

std::string ProcessName(int32_t) {
  return "";
}

bool IsSystemDeviceName(const std::string& device) {
  std::string name = device.rfind("\\\\.\\", 0) == 0 ? device.substr(4) : device;
  if (name.size() < 4) return false;
  for (size_t i = 0; i < 3; ++i)
    if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i]) return false;
  for (size_t i = 3; i < name.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

const char kDeviceNamesHelp[] =
    "DEVICE is a serial device: a COM port (COM5, com5, \\\\.\\COM12); a network port:\n"
    "tcp:HOST:PORT (raw TCP), rfc2217:HOST:PORT (Telnet COM-PORT); or a simulated one:\n"
    "sim:modem (an emulated Hayes modem), sim:loopback, sim:null-modem:N. Every command reads\n"
    "DEVICE alike.\n";

const char kEndingHelp[] =
    "Ctrl-C, Ctrl-Break and closing the console end a command: siro closes the device, which\n"
    "puts its settings back, says \"interrupted\" and ends as Windows ends a program on Ctrl-C\n"
    "(exit code 0xC000013A).\n";

const char kToolDevicesHelp[] =
    "Every command reads DEVICE alike: a COM port (COM5, \\\\.\\COM12), tcp:HOST:PORT,\n"
    "rfc2217:HOST:PORT, or a simulated device: sim:modem is an emulated Hayes modem,\n"
    "sim:loopback a loopback plug.\n";

const char kToolEndingHelp[] =
    "Exit status: 0 done, 1 the device refused, 2 a wrong command line, 3 the device cannot\n"
    "be opened, 4 no reply, 5 the device went away. Ctrl-C, Ctrl-Break and closing the\n"
    "console put the device back first; send and recv then cancel the transfer at the far end\n"
    "and exit 1, the other commands end as Windows ends a program on Ctrl-C (0xC000013A).\n";

const char kListHelp[] =
    "Lists the COM ports of the system, one a line, without opening any: the name to open it by\n"
    "(COM3), its device name, its driver (the service: usbser, serial), and for a USB adapter\n"
    "its vendor:product ids, the interface of a port past the first, its serial number, its\n"
    "maker's and product's names and, in brackets, the device manager's name for the port, where\n"
    "it has them. A port that lacks any of these is listed without it. Every command also takes\n"
    "siro's simulated devices: sim:modem, sim:loopback, sim:null-modem:N.\n";

}  // namespace siro::cli
