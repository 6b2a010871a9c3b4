// The system's own words for the code of a failed system call: errno's text on POSIX, the
// message FormatMessage gives for GetLastError's code on Windows ("Access is denied"). The code
// is what SiroloLastSystemError reports, which is the one or the other by host.
// system_error_posix.cpp and system_error_win32.cpp hold the two; the build takes one.
#pragma once

#include <cstdint>
#include <string>

namespace xmodem {

// The text for code, on one line and without a final period; "error N" where the system has
// none.
std::string SystemErrorText(int32_t code);

}  // namespace xmodem
