// The Windows host: COM ports.
#include <windows.h>

#include <cstdlib>

#include "tests/support/host.h"

namespace siro::test {

void SetEnvironment(const char* name, const char* value) {
  // An empty value makes _putenv_s remove the variable, so null and an empty text both unset it.
  _putenv_s(name, value != nullptr ? value : "");
}

std::string HostDefaultDevice(int32_t index) {
  return "COM" + std::to_string(index + 1);
}

std::vector<std::string> HostDeviceNames() {
  return {"COM1", "com3", "COM256", "\\\\.\\COM12"};
}

std::vector<std::string> ForeignDeviceNames() {
  return {"/dev/ttyUSB0", "/", "ttyS0", "COM", "COM0", "COM1x", "COM1234", "\\\\.\\"};
}

std::string MissingDevice() {
  return "COM199";
}

const bool kSystemMessageQueue = true;

void* NoAccessAddress() {
  static void* const address = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const size_t page = info.dwPageSize;
    void* pages = VirtualAlloc(nullptr, 3 * page, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
    if (pages == nullptr) std::abort();
    // The address is the middle of three inaccessible pages: with 4096-byte pages, offset 6144 of
    // 12288. An access that strays less than a page and a half to either side still faults.
    return static_cast<char*>(pages) + page + page / 2;
  }();
  return address;
}

const bool kTtyDevices = false;

int ProcessId() {
  return static_cast<int>(GetCurrentProcessId());
}

}  // namespace siro::test
