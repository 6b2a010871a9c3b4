// Resolving a host and connecting to it within a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace sirolo::net {

using Clock = std::chrono::steady_clock;

// The time opening a port on the network may take, connecting and negotiating.
std::chrono::milliseconds ConnectTime();

// A connected, non-blocking TCP socket to host:port, tried address by address until deadline;
// or -1 with *code (SIROLO_E_REFUSED, _HOST_UNKNOWN, _UNREACHABLE, _NO_MEMORY) and *err (the
// errno, 0 for none) set.
int Connect(const std::string& host, uint16_t port, Clock::time_point deadline, int32_t* code,
            int* err);

}  // namespace sirolo::net
