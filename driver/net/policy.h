// What a port on the network is told to do about a connection that ends, and what it reports:
// the driver-wide dead-peer time (SiroloNetSetDeadPeerTime), each port id's reconnect policy
// (SiroloNetSetReconnect, taken when the port opens) and each open network port's status
// (SiroloNetGetStatus). Any thread: every field is an atomic of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "driver/net/socket.h"

namespace sirolo::net {

// The bound on finding a server that stopped answering; 0 leaves it to the system.
std::chrono::milliseconds DeadPeerTime();

// How a connection is kept so that a server that stops answering is found within dead: TCP's
// user time-out for bytes in flight, keepalive probes for an idle connection.
SocketOptions OptionsFor(std::chrono::milliseconds dead);

// The first wait before connecting again, and the longest the back-off grows to.
inline constexpr std::chrono::milliseconds kFirstRetry{100};
inline constexpr std::chrono::milliseconds kLongestRetry{5000};

// One port id's net state. The backend of the port's current opening writes it; the API reads.
struct NetPortState {
  // The policy for the next opening: 0 off, -1 no end, else how long a gap may last (ms).
  std::atomic<int32_t> reconnect_ms{0};
  // The current opening is a network port (its backend lives).
  std::atomic<bool> open{false};
  std::atomic<bool> connected{false};
  std::atomic<uint32_t> events{0};  // latched SIROLO_NET_* bits
  std::atomic<uint32_t> gaps{0};
  std::atomic<uint32_t> unanswered{0};

  // A new opening: nothing latched, nothing counted.
  void Opened() {
    events.store(0);
    gaps.store(0);
    unanswered.store(0);
    connected.store(true);
    open.store(true, std::memory_order_release);
  }
  void Closed() {
    open.store(false, std::memory_order_release);
    connected.store(false);
  }
  void Latch(uint32_t bits) { events.fetch_or(bits, std::memory_order_acq_rel); }
};

// The state of port id (0 to SIROLO_MAX_PORTS - 1).
NetPortState& StateOf(int32_t port);

}  // namespace sirolo::net
