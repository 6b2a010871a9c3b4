// What the siro tool asks of its host: the hints that say why a device would not open, and the
// host's own words in the help texts (its device names, its signals or console events).
// host_posix.cpp and host_win32.cpp hold the two; the build takes one.
#pragma once

#include <cstdint>
#include <string>

namespace siro::cli {

// Why device may not be opened by this user, as " (...)" to follow the system's words, or "".
std::string PermissionHint(const std::string& device);
// The name of process pid, or "".
std::string ProcessName(int32_t pid);
// True for a name of the system's own serial devices (neither simulated nor on the network),
// which siro list would show when present.
bool IsSystemDeviceName(const std::string& device);

// Lines of the help texts. Each ends with a line end.
extern const char kDeviceNamesHelp[];  // what DEVICE may be, before the line options
extern const char kEndingHelp[];       // how a command ends on a signal, after the options
extern const char kToolDevicesHelp[];  // siro --help: what DEVICE may be
extern const char kToolEndingHelp[];   // siro --help: the exit statuses and the signals
extern const char kListHelp[];         // siro list --help

}  // namespace siro::cli
