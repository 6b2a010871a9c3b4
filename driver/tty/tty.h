// POSIX serial devices and pseudo-terminals: what the driver core asks of them.
//
// How a port on a tty behaves:
// - Open takes the device for itself with a non-blocking flock, which the kernel drops with the
//   process however it ends; no flag of the device outlives the port. A device that another
//   program or port holds, by lock or by TIOCEXCL alone, is refused with SIROLO_E_DEVICE_BUSY
//   before anything of it changes. A TIOCEXCL that no other descriptor can have set (nothing else
//   has the device open: a program that set it has died) is stale, and cleared.
// - The settings found at open come back at close, HUPCL included: it outlives the port on the
//   device, where it is the system's and the user's (stty hupcl) to choose. While the port is
//   open HUPCL follows its hang-up bit, so that a process that dies holding the port hangs up as
//   the port asked. A port that hangs up on close (SIROLO_C4_HANG_UP) drops DTR and RTS itself
//   first; one that does not leaves them to the device's HUPCL as found: set (a serial port's
//   default on Linux), the kernel drops them at the last close, as after any program; cleared,
//   they stay as they are. Neither open nor close moves a line itself that the configuration
//   does not ask to move.
// - The line runs raw. On a serial device input is marked (PARMRK): a break, framing and
//   parity errors latch their flags; the kernel's counters, where it keeps them, latch overrun
//   errors and rings and tell a break from a framing error on a zero byte. A pseudo-terminal has
//   none of these and is not marked (SIROLO_TTY_MARKS=always marks it too), so its kernel hands
//   input over in blocks, which go straight into the receive ring.
// - Bytes the kernel holds at open are received as the settings found then made them: the
//   marking changes only after they are read. Those that arrive while it changes are kept when
//   they read the same either way (no FF among them), else discarded.
// - The receive ring itself never overflows: once it is full the device is not read until a
//   quarter of the ring (4 KiB at most) is free again, and meanwhile the kernel's flow control
//   acts. Flushing the receive buffer drops what the kernel holds too.
// - A device without modem lines (a pseudo-terminal) takes DTR and RTS as set and reports
//   CTS, DSR and carrier up, as a three-wire cable with its handshake tied up would. Break is
//   passed to the kernel (on a pty the far end sees nothing). Data bits and parity are taken as
//   asked but not checked there, since the kernel keeps a pty at eight bits without parity.
// - Flushing the transmit buffer drops what the ring holds and what the kernel still queues for
//   the line; a pty queues nothing (what it took is the far end's input already).
// - All tty ports share one I/O thread (io_loop.h), which ends half a second after the last of
//   them has closed; opening a port while it runs starts no thread.
// - Closing first lets the I/O loop hand the ring to the kernel and waits until the kernel has
//   sent it (its queue empty, and the UART's shift register where the device tells), for the
//   bound the driver sets; what a far end holding flow control keeps back after it is flushed.
// - A device that goes away (unplugged, hung up, the far end of a pty closed) marks the port's
//   device gone: every call that needs it returns SIROLO_E_DEVICE_GONE, bytes received before
//   stay readable, the modem lines read down, the waits on the port end, and closing works as
//   ever, without waiting.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/core/backend.h"
#include "driver/core/port.h"

namespace sirolo::tty {

// Opens the tty at path for port, exclusively, in raw mode with the port's configuration, and
// joins the I/O loop. On failure returns null with *code set and leaves the device as it
// found it; the errno that tells why is kept with the port (EBUSY for a device held by a lock):
//   SIROLO_E_NO_DEVICE   nothing at path (ENOENT, ENOTDIR, ENXIO, ENODEV)
//   SIROLO_E_PERMISSION  the device may not be opened (EACCES, EPERM, EROFS)
//   SIROLO_E_DEVICE_BUSY another program or port holds it (flock, TIOCEXCL)
//   SIROLO_E_NOT_TTY     path names no serial device or terminal (ENOTTY, EISDIR)
//   SIROLO_E_DEVICE_GONE the device went away while it was being set up (EIO, ENXIO, ...)
//   SIROLO_E_CONFIG, SIROLO_E_NO_MEMORY, SIROLO_E_IO otherwise.
std::unique_ptr<Backend> OpenTtyBackend(DriverPort& port, const std::string& path, int32_t* code);

// The serial devices present, one path a line with no newline at the end: each by its
// /dev/serial/by-id name where it has one, else by its /dev name. Sorted.
std::string ListSerialDevices();

// The process that holds the device at path by an flock, or by a lock file "LCK..<name>" in one
// of lock_dirs that names a live process: its id, or 0 when none is known.
int32_t DeviceHolder(const std::string& path,
                     const std::vector<std::string>& lock_dirs = {"/run/lock", "/var/lock"});
// The live process that the lock file "LCK..<device_name>" in lock_dir names, or 0.
int32_t LockFileHolder(const std::string& lock_dir, const std::string& device_name);

// Whether a descriptor other than fd, of this process or another, has fd's device open: false only
// when /proc showed every process's descriptors and none of them is on the device.
bool OpenedElsewhere(int fd);

}  // namespace sirolo::tty
