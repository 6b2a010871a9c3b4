// Device names on Windows: the driver reads COMn, \\.\COMn and its schemes itself. The name a
// DOS command gives a port ("COM5:", as MODE writes it) is the port.
#include <cctype>

#include "examples/xmodem/device_name.h"

namespace xmodem::program {

std::string DeviceName(const std::string& given, const std::string&) {
  if (given.size() < 5 || given.back() != ':') return given;
  for (size_t i = 0; i < 3; ++i)
    if (std::toupper(static_cast<unsigned char>(given[i])) != "COM"[i]) return given;
  for (size_t i = 3; i + 1 < given.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(given[i]))) return given;
  return given.substr(0, given.size() - 1);
}

const char kDeviceHelp[] =
    "DEVICE is a serial device: a COM port (COM5, com5, COM5:, \\\\.\\COM12);\n"
    "tcp:HOST:PORT, rfc2217:HOST:PORT; or a siro device name (sim:...). On a console a\n"
    "progress line shows the bytes moved, the rate and the time left. Ctrl-C, Ctrl-Break and\n"
    "closing the console cancel the transfer at the far end, put the device back and fail with\n"
    "\"interrupted\". Exit status: 0 done, 1 the transfer failed (the reason is the last line),\n"
    "2 a wrong command line, 3 the device cannot be opened.\n";

}  // namespace xmodem::program
