// Choosing a backend by device name through the host's table of schemes, listing the devices a name may give, naming the holder of a
// device, and what every backend shares.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "driver/core/backend.h"
#include "driver/core/host.h"
#include "driver/core/port.h"
#include "sirolo.h"

namespace sirolo {

void Backend::Drain(DriverPort& port, const DrainLimits& limits) {
  using Clock = std::chrono::steady_clock;
  constexpr Clock::duration kPoll = std::chrono::microseconds(500);
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::microseconds(limits.bound_us);
  const Clock::duration stall = std::chrono::microseconds(limits.stall_us);
  // A byte that left the ring for the device, or left the device, changes one of the two counts.
  uint32_t ring = port.TransmitCount();
  uint32_t device = QueuedInDevice();
  Clock::time_point moved_at = start;
  for (;;) {
    bool empty = false;
    if (port.DeviceGone() || TransmitterEmpty(&empty) != 0) return;
    if (empty && port.TransmitCount() == 0) return;
    if (port.DrainCut()) break;
    const Clock::time_point now = Clock::now();
    const uint32_t ring_now = port.TransmitCount();
    const uint32_t device_now = QueuedInDevice();
    if (ring_now != ring || device_now != device) {
      ring = ring_now;
      device = device_now;
      moved_at = now;
    }
    const Clock::time_point until = std::min(deadline, moved_at + stall);
    if (now >= until) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(kPoll, until - now));
  }
  FlushTransmit();
}

std::unique_ptr<Backend> OpenBackend(DriverPort& port, const std::string& device, int32_t* code) {
  for (const BackendScheme& scheme : host::Backends())
    if (scheme.claims(device)) return scheme.open(port, device, code);
  *code = SIROLO_E_DEVICE_NAME;
  return nullptr;
}

bool IsWellFormedDeviceName(const std::string& device) {
  for (const BackendScheme& scheme : host::Backends())
    if (scheme.well_formed(device)) return true;
  return false;
}

}  // namespace sirolo

extern "C" SIROLO_API(int32_t) SiroloListDevices(char* buffer, int32_t size) {
  std::string list;
  try {
    list = sirolo::host::ListDevices();
  } catch (const std::bad_alloc&) {
    list.clear();  // out of memory: an empty list rather than an exception across the C API
  }
  if (buffer != nullptr && size > 0) {
    size_t n =
        list.size() < static_cast<size_t>(size) ? list.size() : static_cast<size_t>(size) - 1;
    std::memcpy(buffer, list.data(), n);
    buffer[n] = '\0';
  }
  return list.size() > INT32_MAX ? INT32_MAX : static_cast<int32_t>(list.size());
}

extern "C" SIROLO_API(int32_t) SiroloDeviceHolder(const char* device) {
  if (device == nullptr) return 0;
  try {
    return sirolo::host::DeviceHolder(device);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}
