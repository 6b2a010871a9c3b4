// The POSIX host: tty paths.
#include <unistd.h>

#include <cstdlib>

#include "tests/support/host.h"

namespace siro::test {

void SetEnvironment(const char* name, const char* value) {
  if (value == nullptr) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value, 1);
  }
}

std::string HostDefaultDevice(int32_t index) {
  return "/dev/ttyS" + std::to_string(index);
}

std::vector<std::string> HostDeviceNames() {
  return {"/dev/ttyUSB0", "/dev/pts/3"};
}

std::vector<std::string> ForeignDeviceNames() {
  return {"/", "ttyS0", "COM1", "\\\\.\\COM3"};
}

std::string MissingDevice() {
  return "/nonexistent/siro-test/ttyQ9";
}

const bool kSystemMessageQueue = false;

const bool kTtyDevices = true;

int ProcessId() {
  return static_cast<int>(getpid());
}

}  // namespace siro::test
