// Connecting to a port server within a deadline, and the connect time that bounds an opening.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "driver/net/socket.h"

namespace sirolo::net {

// The time opening a port on the network may take, connecting and negotiating.
std::chrono::milliseconds ConnectTime();

// A connected, non-blocking TCP socket to host:port with options set, tried address by address
// until deadline; or null with *code (SIROLO_E_REFUSED, _HOST_UNKNOWN, _UNREACHABLE, _NO_MEMORY)
// and *err (the system's error, 0 for none) set.
std::unique_ptr<Socket> Connect(const std::string& host, uint16_t port, Clock::time_point deadline,
                                const SocketOptions& options, int32_t* code, int* err);

}  // namespace sirolo::net
