// The driver's extensions of sirolo.h beyond the port operations: any bit rate, RS-485, low
// latency, the devices described, and waiting for a device to come (back).
//
// The port calls run as a configuration does (DriverPort::WithBackend: the control mutex, and no
// call on a port that is closing or the parent's) and reach the backend's optional members
// (backend.h), whose defaults answer as a device without the facility. The
// device calls ask the host (host.h) and touch no port.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "driver/core/backend.h"
#include "driver/core/clock.h"
#include "driver/core/host.h"
#include "driver/core/port.h"
#include "driver/core/settings.h"
#include "sirolo.h"

namespace sirolo {

int32_t Backend::ReadBitRate(const PortControlBlock& config, int32_t* rate) {
  *rate = FormatOf(config).bit_rate;
  return 0;
}

int32_t DriverPort::SetBitRate(int32_t rate, int32_t* taken) {
  return WithBackend([&](Backend& backend) {
    if (rate < 0) return SIROLO_E_ARGUMENT;
    PortControlBlock next;
    CopyOut(pcb_, &next);
    SetCustomBitRate(&next, rate);
    // Only the rate differs from what the device runs with: a configuration it refuses is a rate
    // it cannot make.
    if (int32_t code = backend.Apply(next))
      return code == SIROLO_E_CONFIG ? SIROLO_E_BIT_RATE : code;
    int32_t made = 0;
    if (int32_t code = backend.ReadBitRate(next, &made)) {
      backend.Apply(pcb_);
      return code;
    }
    SetCustomBitRate(&pcb_, rate);
    if (taken != nullptr) *taken = made;
    return 0;
  });
}

int32_t DriverPort::GetBitRate(int32_t* rate) {
  return WithBackend([&](Backend& backend) {
    if (rate == nullptr) return SIROLO_E_ARGUMENT;
    return backend.ReadBitRate(pcb_, rate);
  });
}

}  // namespace sirolo

namespace {

using sirolo::DriverPort;
using sirolo::FindPort;
namespace host = sirolo::host;

// The bits of SiroloRs485.flags.
constexpr uint32_t kRs485Flags = SIROLO_RS485_ENABLED | SIROLO_RS485_RTS_ON_SEND |
                                 SIROLO_RS485_RTS_AFTER_SEND | SIROLO_RS485_RX_DURING_TX |
                                 SIROLO_RS485_TERMINATE_BUS;

// How often a wait for a device on the real clock looks again.
constexpr int64_t kDeviceLookUs = 20'000;

// fn() with what it allocates failing as the driver's code, never as an exception.
template <typename Fn>
int32_t Guarded(Fn&& fn) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return SIROLO_E_NO_MEMORY;
  }
}

// fn(backend) for an open port whose device has not gone, under its control mutex.
template <typename Fn>
int32_t OnBackend(int32_t port, Fn&& fn) {
  DriverPort* p = FindPort(port);
  if (p == nullptr) return SIROLO_E_PORT_ID;
  return Guarded([&] { return p->WithBackend(fn); });
}

// Copies text into a field of size bytes, zero-terminated, cut at the start of a (UTF-8)
// character.
void CopyText(char* field, size_t size, const std::string& text) {
  size_t n = std::min(text.size(), size - 1);
  if (n < text.size()) {
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

void Fill(const host::DeviceDescription& d, SiroloDeviceInfo* out) {
  std::memset(out, 0, sizeof *out);
  // A path cut short would name another file: a stable name too long for its field gives way to
  // the node.
  const std::string& path = d.path.size() < sizeof out->path ? d.path : d.node;
  if (path.size() < sizeof out->path) CopyText(out->path, sizeof out->path, path);
  if (d.node.size() < sizeof out->node) CopyText(out->node, sizeof out->node, d.node);
  CopyText(out->driver, sizeof out->driver, d.driver);
  CopyText(out->description, sizeof out->description, d.description);
  CopyText(out->manufacturer, sizeof out->manufacturer, d.manufacturer);
  CopyText(out->product, sizeof out->product, d.product);
  CopyText(out->serial, sizeof out->serial, d.serial);
  out->usb = d.usb ? 1 : 0;
  out->vendor_id = d.vendor_id;
  out->product_id = d.product_id;
  out->interface_number = d.usb ? d.interface_number : -1;
}

// The wait of SiroloWaitDevice once a first look found the device missing: looks again after
// each of the simulation's events on the virtual clock, every kDeviceLookUs on the real one.
int32_t AwaitDevice(const std::string& name, int32_t first, int64_t wait_us) {
  int32_t state = first;
  const int64_t deadline = sirolo::ClockNow() + wait_us;
  if (sirolo::VirtualClock* clock = sirolo::InstalledVirtualClock()) {
    for (;;) {
      uint32_t work = clock->WorkCount();  // as seen now: the check moves time
      const bool remaining = clock->TimerCheck(deadline, &work) != 0;
      state = host::DevicePresence(name);
      if (state == 0 || !remaining) return state;
    }
  }
  for (;;) {
    const int64_t left = deadline - sirolo::RealNow();
    if (left <= 0) return state;
    std::this_thread::sleep_for(std::chrono::microseconds(std::min(left, kDeviceLookUs)));
    state = host::DevicePresence(name);
    if (state == 0) return 0;
  }
}

}  // namespace

extern "C" {

SIROLO_API(int32_t) SiroloSetBitRate(int32_t port, int32_t bits_per_second, int32_t* taken) {
  DriverPort* p = FindPort(port);
  if (p == nullptr) return SIROLO_E_PORT_ID;
  return Guarded([&] { return p->SetBitRate(bits_per_second, taken); });
}

SIROLO_API(int32_t) SiroloGetBitRate(int32_t port, int32_t* bits_per_second) {
  DriverPort* p = FindPort(port);
  if (p == nullptr) return SIROLO_E_PORT_ID;
  return Guarded([&] { return p->GetBitRate(bits_per_second); });
}

SIROLO_API(int32_t) SiroloGetRs485(int32_t port, SiroloRs485* mode) {
  return OnBackend(port, [&](sirolo::Backend& backend) {
    if (mode == nullptr) return SIROLO_E_ARGUMENT;
    SiroloRs485 now{};
    int32_t code = backend.GetRs485(&now);
    if (code == 0) *mode = now;
    return code;
  });
}

SIROLO_API(int32_t) SiroloSetRs485(int32_t port, const SiroloRs485* mode, SiroloRs485* taken) {
  return OnBackend(port, [&](sirolo::Backend& backend) {
    if (mode == nullptr || (mode->flags & ~kRs485Flags) != 0) return SIROLO_E_ARGUMENT;
    SiroloRs485 took{};
    int32_t code = backend.SetRs485(*mode, &took);
    if (code == 0 && taken != nullptr) *taken = took;
    return code;
  });
}

SIROLO_API(int32_t) SiroloSetLowLatency(int32_t port, int32_t on, uint32_t* applied) {
  return OnBackend(port, [&](sirolo::Backend& backend) {
    uint32_t state = 0;
    int32_t code = backend.SetLowLatency(on != 0, &state);
    if (code == 0 && applied != nullptr) *applied = state;
    return code;
  });
}

SIROLO_API(int32_t) SiroloGetLowLatency(int32_t port, uint32_t* state, int32_t* timer_ms) {
  return OnBackend(port, [&](sirolo::Backend& backend) {
    if (state == nullptr) return SIROLO_E_ARGUMENT;
    uint32_t now = 0;
    int32_t timer = -1;
    int32_t code = backend.GetLowLatency(&now, &timer);
    if (code == 0) {
      *state = now;
      if (timer_ms != nullptr) *timer_ms = timer;
    }
    return code;
  });
}

SIROLO_API(int32_t) SiroloDescribeDevices(SiroloDeviceInfo* list, int32_t max) {
  if (max < 0 || (list == nullptr && max > 0)) return -1;
  try {
    const std::vector<host::DeviceDescription> devices = host::DescribeDevices();
    const size_t filled = std::min(devices.size(), static_cast<size_t>(max));
    for (size_t i = 0; i < filled; ++i) Fill(devices[i], &list[i]);
    return devices.size() > INT32_MAX ? INT32_MAX : static_cast<int32_t>(devices.size());
  } catch (const std::bad_alloc&) {
    return 0;  // out of memory: no devices rather than an exception across the C API
  }
}

SIROLO_API(int32_t) SiroloDescribeDevice(const char* device, SiroloDeviceInfo* info) {
  if (device == nullptr || info == nullptr) return SIROLO_E_ARGUMENT;
  return Guarded([&] {
    host::DeviceDescription d;
    if (int32_t code = host::DescribeDevice(device, &d)) return code;
    Fill(d, info);
    return 0;
  });
}

SIROLO_API(int32_t) SiroloWaitDevice(const char* device, int32_t milliseconds) {
  if (device == nullptr || milliseconds < 0) return SIROLO_E_ARGUMENT;
  return Guarded([&] {
    const std::string name(device);
    if (!sirolo::IsWellFormedDeviceName(name)) return SIROLO_E_DEVICE_NAME;
    if (!host::IsHostDeviceName(name)) return 0;  // simulated and network names: the open tells
    const int32_t first = host::DevicePresence(name);
    if (first == 0 || milliseconds == 0) return first;
    return AwaitDevice(name, first, int64_t{milliseconds} * 1000);
  });
}

}  // extern "C"
