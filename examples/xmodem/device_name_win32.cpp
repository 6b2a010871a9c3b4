// Device names on Windows: the driver reads COMn, \\.\COMn and its schemes itself.
#include "examples/xmodem/device_name.h"

namespace xmodem::program {

std::string DeviceName(const std::string& given, const std::string&) {
  return given;
}

}  // namespace xmodem::program
