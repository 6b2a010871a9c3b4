// Ports across the network: "tcp:HOST:PORT" (raw bytes) and "rfc2217:HOST:PORT" (Telnet with the
// COM-PORT option, as port servers such as ser2net offer it), the same on POSIX and Windows: the
// host's sockets are behind driver/net/socket.h.
//
// How a port on the network behaves:
// - Opening resolves the host, connects and (rfc2217) negotiates, all within the connect time
//   (SiroloNetSetConnectTime, 5 s at start): a refused connection gives SIROLO_E_REFUSED, a host
//   name that does not resolve SIROLO_E_HOST_UNKNOWN, no answer in time or no route
//   SIROLO_E_UNREACHABLE, the system's error kept with the port (errno; Winsock's code on
//   Windows).
// - tcp: carries bytes and nothing else. The configuration is taken and kept, DTR and RTS are
//   taken as set, break is SIROLO_E_UNSUPPORTED, and CTS, DSR and carrier read up, as on a
//   three-wire cable with its handshake tied up.
// - rfc2217: speed, data bits, parity, stop bits and flow control go to the server whenever they
//   change, DTR, RTS and break likewise; the receive flush and the transmit flush purge the
//   server's buffers too. The modem lines are the server's notifications (until the first one,
//   CTS, DSR and carrier read up); its line-state notifications latch break, framing, parity and
//   overrun errors, and a ring latches the ring flag. Bytes 0xFF are doubled on the wire and
//   undoubled on the way in. While the server has suspended us, data waits in the transmit ring.
// - Both: the receive ring never overflows. While it is full the socket is not read, so that TCP
//   holds the server back; with flow control configured, an rfc2217 port also tells the server
//   to suspend below threshold 1 and to resume above threshold 2. The transmitter counts as
//   empty once the socket has taken every byte.
// - A server that goes away (the connection closed or reset) is reported as a device that went
//   away: SIROLO_E_DEVICE_GONE from every call that needs it, bytes received before stay
//   readable, the modem lines read down, and closing works as ever.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "driver/core/backend.h"
#include "driver/core/port.h"

namespace sirolo::net {

// A device name's host and port: "HOST:PORT", "[v6address]:PORT". False for anything else (an
// empty host or port, a port outside 1 to 65535, a bracket not closed).
bool ParseAddress(const std::string& address, std::string* host, uint16_t* port);

// Whether name is a "tcp:" or "rfc2217:" device name with a well-formed address.
bool IsNetDeviceName(const std::string& name);

// Opens the port's connection for device ("tcp:..." or "rfc2217:...") and starts its I/O
// thread. On failure returns null with *code set.
std::unique_ptr<Backend> OpenNetBackend(DriverPort& port, const std::string& device, int32_t* code);

}  // namespace sirolo::net
