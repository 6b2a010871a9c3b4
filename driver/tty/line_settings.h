// A tty's line settings as the kernel keeps them (termios2), and the raw-mode settings that carry
// the driver's line format to a device.
//
// termios2 is the only form that holds any bit rate (BOTHER), so the tty backend uses it
// throughout. <asm/termbits.h> cannot share a translation unit with <termios.h>: files that
// include this header use the kernel's names and ioctls, never the C library's tc* functions.
#pragma once

#include <asm/termbits.h>

#include <cstdint>

#include "driver/core/settings.h"

namespace sirolo::tty {

// 0, or the errno of the failed ioctl.
int ReadSettings(int fd, termios2* settings);
int WriteSettings(int fd, const termios2& settings);

// The settings that put a device into raw mode with format, starting from base (the device's
// settings now; what this driver does not own, such as the line discipline and the unused
// control characters, stays as base has it). With marks, input is marked (PARMRK, INPCK) so that
// breaks and line errors can be told from data; without, breaks and errors go unreported (a
// device that has none, whose kernel then hands input over in blocks). CLOCAL keeps a carrier
// drop from hanging the port up; HUPCL follows hang_up. A bit rate without a B constant is asked
// for with BOTHER.
termios2 RawSettings(const termios2& base, const LineFormat& format, bool hang_up, bool marks);

// Whether the kernel marks input under settings: PARMRK on and ISTRIP off.
bool MarksInput(const termios2& settings);

// True when the device kept what wanted asks for: data bits, parity, stop bits, flow control,
// the flow characters and a bit rate within 2% (drivers report the rate they could make).
// framed false: the device carries bytes without framing (a pseudo-terminal, which the kernel
// keeps at CS8 without parity), and data bits and parity are not compared.
bool Kept(const termios2& wanted, const termios2& actual, bool framed);

// True when writing wanted over current would change nothing that RawSettings sets.
bool SameSettings(const termios2& wanted, const termios2& current);

// The output bit rate the settings give the line; 0 for B0 or a code this driver does not know.
uint32_t BitRateOf(const termios2& settings);

}  // namespace sirolo::tty
