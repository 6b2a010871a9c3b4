// The POSIX host: tty paths.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/host.h"

namespace siro::test {

// Answers the tests' questions about the host with POSIX calls and fixed tty-style names; the
// functions stand alone, and the one thing kept between calls is the guard address, mapped on
// first use.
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

void* NoAccessAddress() {
  static void* const address = [] {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* pages = ::mmap(nullptr, 3 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) std::abort();
    // With 4096-byte pages this is the base plus 6144 in a mapping of 12288, which leaves 6144
    // forbidden bytes on either side.
    return static_cast<char*>(pages) + page + page / 2;
  }();
  return address;
}

const bool kTtyDevices = true;

int ProcessId() {
  return static_cast<int>(getpid());
}

}  // namespace siro::test
