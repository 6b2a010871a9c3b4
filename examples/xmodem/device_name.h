// The device a user names on a command line, as the driver takes it: one reading for every
// command of the siro tool and for the XMODEM programs. device_name_posix.cpp and
// device_name_win32.cpp hold the host's conventions; the build takes one.
#pragma once

#include <string>

namespace xmodem::program {

// A driver name (a scheme before a colon: sim:modem, tcp:HOST:PORT, rfc2217:HOST:PORT) stays as
// it is. On POSIX a path, absolute or relative to the working directory, becomes an absolute
// path; a short name is a device under dev_root (ttyUSB0, pts/3) or under its serial/by-id, the
// first that exists, and else a relative path that exists; a name found nowhere is taken under
// dev_root, so that the open says what is missing there. On Windows COMn and \\.\COMn stay as
// they are, as does every other name, but for "COMn:" (MODE's way to write a port), which is COMn.
std::string DeviceName(const std::string& given, const std::string& dev_root = "/dev");

// True for a name the driver reads as a scheme of its own (sim:, tcp:, rfc2217:, ...): letters,
// digits, '+', '-' or '.' before the first colon, the first a letter.
bool IsDriverName(const std::string& name);

// The paragraph of the programs' help on DEVICE, interrupts and exit statuses, in the host's
// words (its device names, its signals or console events).
extern const char kDeviceHelp[];

}  // namespace xmodem::program
