// What devices offer beyond the line settings, as the siro tool's commands and the XMODEM
// programs offer it on their command lines: the kernel's RS-485 mode in words, low latency, and
// waiting for a device that is not there (yet). Each reports in words a person reads; nothing here
// prints.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sirolo.h"

namespace xmodem::program {

// The RS-485 mode a list of words asks for ("--rs485=rts-after-send,delay-before=2"), words
// separated by commas:
//   rts-on-send      RTS active while sending (the usual driver-enable; the default when the
//                    list names neither RTS word)
//   rts-after-send   RTS active after sending
//   rx-during-tx     the receiver stays on while sending
//   terminate        the bus terminated, where the device can switch it
//   delay-before=MS  RTS active MS milliseconds before the first bit (0 to 1000)
//   delay-after=MS   and MS after the last
//   off              the mode off (alone)
// An empty list is rts-on-send. False with the problem in *error for a word it does not know.
bool ParseRs485(const std::string& list, SiroloRs485* mode, std::string* error);

// "RS-485 on: RTS on while sending, off after, 0 ms before and after" / "RS-485 off".
std::string DescribeRs485(const SiroloRs485& mode);

// Sets the mode on the open port: true with what the device took in *said, false with why not
// ("RS-485: not supported by this device").
bool ApplyRs485(int32_t port, const SiroloRs485& mode, std::string* said);

// Asks the open port for low latency: what came of it, one line ("low latency: the latency
// timer at 1 ms", "low latency: not supported by this device; going on without it"). A device
// without it is no failure: the transfer or session goes on at the device's own latency.
std::string ApplyLowLatency(int32_t port);

// Waits until device can be opened, in short bounds of the driver's wait, asking go_on between
// them (a key, a signal): 0 once it is there; -1 when go_on said to stop; SIROLO_E_NOT_TTY or
// SIROLO_E_DEVICE_NAME when the name leads to nothing that can ever be opened. say is told once
// that it waits, and once that the device is there but may not be opened by this user (udev
// gives a new device its group a moment after it appears).
int32_t WaitForDevice(const std::string& device, const std::function<bool()>& go_on,
                      const std::function<void(const std::string&)>& say);

}  // namespace xmodem::program
