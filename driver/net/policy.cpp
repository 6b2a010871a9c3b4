// The dead-peer time, the ports' reconnect policies and their status (driver/net/policy.h).
#include "driver/net/policy.h"

#include <algorithm>
#include <array>

#include "driver/core/port.h"
#include "sirolo.h"

namespace sirolo::net {
namespace {

std::atomic<int32_t> g_dead_peer_ms{10000};
std::array<NetPortState, SIROLO_MAX_PORTS> g_states;

}  // namespace

std::chrono::milliseconds DeadPeerTime() {
  return std::chrono::milliseconds(g_dead_peer_ms.load(std::memory_order_relaxed));
}

SocketOptions OptionsFor(std::chrono::milliseconds dead) {
  SocketOptions options;
  if (dead.count() <= 0) return options;
  using std::chrono::seconds;
  // The first probe after half the time (keepalive counts whole seconds), then one a second for
  // the rest: with the user time-out set, the connection ends once nothing has come back for the
  // whole time, at a probe.
  const seconds idle = std::max(seconds(1), std::chrono::floor<seconds>(dead / 2));
  const auto rest = std::chrono::floor<seconds>(dead - idle).count();
  options.keepalive_idle = idle;
  options.keepalive_interval = seconds(1);
  options.keepalive_count = rest < 1 ? 1 : rest > 127 ? 127 : static_cast<int>(rest);
  options.user_timeout = dead;
  return options;
}

NetPortState& StateOf(int32_t port) { return g_states[static_cast<size_t>(port)]; }

}  // namespace sirolo::net

extern "C" SIROLO_API(int32_t) SiroloNetSetDeadPeerTime(int32_t milliseconds) {
  if (milliseconds < 0) return SIROLO_E_ARGUMENT;
  sirolo::net::g_dead_peer_ms.store(milliseconds, std::memory_order_relaxed);
  return 0;
}

extern "C" SIROLO_API(int32_t) SiroloNetSetReconnect(int32_t port, int32_t give_up_ms) {
  if (port < 0 || port >= SIROLO_MAX_PORTS) return SIROLO_E_PORT_ID;
  if (give_up_ms < -1) return SIROLO_E_ARGUMENT;
  sirolo::net::StateOf(port).reconnect_ms.store(give_up_ms, std::memory_order_relaxed);
  return 0;
}

extern "C" SIROLO_API(int32_t) SiroloNetGetStatus(int32_t port, SiroloNetStatus* status) {
  if (port < 0 || port >= SIROLO_MAX_PORTS) return SIROLO_E_PORT_ID;
  sirolo::DriverPort* driver_port = sirolo::FindPort(port);
  if (driver_port == nullptr) return SIROLO_E_PORT_ID;
  if (status == nullptr) return SIROLO_E_ARGUMENT;
  if (!driver_port->IsOpen()) return SIROLO_E_NOT_OPEN;
  sirolo::net::NetPortState& state = sirolo::net::StateOf(port);
  if (!state.open.load(std::memory_order_acquire)) return SIROLO_E_UNSUPPORTED;
  status->gaps = state.gaps.load(std::memory_order_acquire);
  status->unanswered = state.unanswered.load(std::memory_order_acquire);
  status->events = state.events.exchange(0, std::memory_order_acq_rel) |
                   (state.connected.load(std::memory_order_acquire) ? SIROLO_NET_CONNECTED : 0u);
  return 0;
}
