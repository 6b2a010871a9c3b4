// Windows serial devices (\\.\COMn): what the driver core asks of them.
//
// How a port on a COM device behaves, as the tty backend's on POSIX where Windows lets it:
// - Open takes the device with no sharing; a device that another program holds is refused with
//   SIROLO_E_DEVICE_BUSY, and so is one that another port of this process holds (wine lets a
//   second handle open a COM port, so the driver keeps its own list too).
// - SetupComm asks for system queues of the buffers' sizes; SetCommState carries bit rate, data
//   format, RTS/CTS and XON/XOFF flow control and the flow characters; SetCommTimeouts makes reads
//   and writes wait for their whole count, which the I/O thread asks for as it knows what is
//   there. The state and time-outs found at open come back at close, DTR and RTS excepted: they
//   stay as they are unless the port hangs up on close (SIROLO_C4_HANG_UP), which drops them.
// - One I/O thread moves the bytes with overlapped I/O: a read of one byte waits for input, then
//   one read takes what the device holds (ClearCommError's count), never more than the receive
//   ring can take; while the ring is full nothing is read and the system's flow control acts. A
//   write takes what the transmit ring holds, and the bytes leave the ring once written.
// - EscapeCommFunction drives DTR, RTS and break. WaitCommEvent reports CD, CTS, DSR, ring, break
//   and line errors; GetCommModemStatus reads the lines and ClearCommError the latched errors
//   (break, framing, overrun of the device or of its queue, parity). Where a device cannot wait
//   for those events the thread reads them every 20 ms instead.
// - A device without modem lines (wine's COM port on a pseudo-terminal, whose modem-line calls
//   fail with ERROR_NOT_SUPPORTED) takes DTR and RTS as set and reports CTS, DSR and carrier up,
//   as the tty backend does on a pty.
// - Flushing the transmit buffer drops what the ring holds, cancels the write under way and
//   purges what the system still queues for the line.
// - Any bit rate goes to the DCB's BaudRate; one the device takes but cannot make within 2% (as
//   GetCommState tells) is refused. RS-485 and low latency are not Windows' to set: the Backend
//   defaults answer SIROLO_E_UNSUPPORTED.
// - A device that goes away (unplugged, the far end of wine's pty closed) makes every call that
//   needs it return SIROLO_E_DEVICE_GONE; bytes received before stay readable, the modem lines
//   read down, and closing works as ever. SiroloLastSystemError gives GetLastError's code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/core/backend.h"
#include "driver/core/host.h"
#include "driver/core/port.h"

namespace sirolo::win32 {

// Opens the COM device name ("COMn" or "\\.\name") for port and starts its I/O thread. On failure
// returns null with *code set (SIROLO_E_NO_DEVICE, _NOT_TTY, _DEVICE_BUSY, _CONFIG, _IO or
// _NO_MEMORY, the system's code kept with the port) and leaves the device as it found it.
std::unique_ptr<Backend> OpenComBackend(DriverPort& port, const std::string& name, int32_t* code);

// The COM ports the system lists (HKLM\HARDWARE\DEVICEMAP\SERIALCOMM), one a line, sorted by
// number.
std::string ListComPorts();

// The same ports described (device_list.cpp): path "COMn", node "\\.\COMn", and what the device
// manager records of each where it has a record.
std::vector<host::DeviceDescription> DescribeComPorts();
// The port that name ("COMn", "\\.\COMn") gives: 0, or SIROLO_E_NO_DEVICE.
int32_t DescribeComPort(const std::string& name, host::DeviceDescription* out);
// Whether the port is there: listed by the system or known to it as a device name. 0, or
// SIROLO_E_NO_DEVICE.
int32_t ComPresence(const std::string& name);

}  // namespace sirolo::win32
