// What the tests expect of the host they run on: tests/support/posix_host.cpp and
// tests/support/win32_host.cpp, one of which the build takes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace siro::test {

// Sets an environment variable of the process; null removes it. (Windows removes a variable set
// to the empty text, too.)
void SetEnvironment(const char* name, const char* value);

// The device name of an index that nothing maps.
std::string HostDefaultDevice(int32_t index);

// Names of the host's devices that the device map takes.
std::vector<std::string> HostDeviceNames();

// Names that only another host would take, refused here.
std::vector<std::string> ForeignDeviceNames();

// A device name of the host that names no device present.
std::string MissingDevice();

// True where siro_platform.h stands over the system's own message queue (Windows), whose rules
// the POSIX stand-in's tests do not describe: a quit is handed out only once nothing else waits,
// TranslateMessage maps virtual-key codes, and a window's queued messages go with the window, as
// its windows go with a thread that ends.
extern const bool kSystemMessageQueue;

// An address in the middle of three pages that the process may neither read, write nor run, so
// that any touch of it, or of the bytes up to a page either side, faults at once. The same for the
// whole process, never released.
void* NoAccessAddress();

// True where a tty's path is a device name of this host's driver (POSIX).
extern const bool kTtyDevices;

// The id of the test's process.
int ProcessId();

}  // namespace siro::test
