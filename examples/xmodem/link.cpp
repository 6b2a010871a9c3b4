// Link: a siro port on a device, and the timed reads and writes the transfers are made of.
//
// Every wait is a siro wait on the port (which sleeps in the driver while nothing arrives), and
// the port's time-out function, asked at each of its checks, ends the wait at once when a line
// that was up at open goes down: the far end of a pseudo-terminal closing, a modem hanging up. A
// device that never showed a carrier (a three-wire cable, a port server's pseudo-terminal with
// every line low) is not watched; a device that goes away ends every wait on it by itself,
// carrier or none. Each port's state here is touched only by the thread that runs that port's
// Link.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "examples/xmodem/system_error.h"
#include "examples/xmodem/wire.h"
#include "examples/xmodem/xmodem.h"
#include "siro.h"
#include "sirolo.h"

namespace xmodem {
namespace {

constexpr uint32_t kReceiveSize = 16384;
constexpr uint32_t kTransmitSize = 4096;
constexpr int32_t kAssumedBitRate = 9600;  // the rate a port opens at

using WaitClock = std::chrono::steady_clock;

struct PortWaits {
  std::atomic<bool> carrier_watched{false};  // the carrier was up at open (or once a call came)
  std::atomic<bool> cancelling{false};       // an interrupt does not end the waits of a cancel
  std::atomic<bool> second_interrupt_ends{false};  // ... but a second one ends this cancel's
  std::atomic<SiroTimeoutFunction> caller{nullptr};  // an attached Link's caller's function
};

std::array<PortWaits, SIROLO_MAX_PORTS> g_waits{};
std::atomic<bool> g_interrupted{false};
std::atomic<uint32_t> g_interrupts{0};  // since the last ClearInterrupt
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "counted in a signal handler");

PortWaits* WaitsOf(int32_t port) {
  return port >= 0 && port < SIROLO_MAX_PORTS ? &g_waits[static_cast<size_t>(port)] : nullptr;
}

bool Watched(int32_t port) {
  PortWaits* waits = WaitsOf(port);
  return waits != nullptr && waits->carrier_watched.load(std::memory_order_relaxed);
}

// The driver's word that the port's device went away: a pseudo-terminal's far end closed, a port
// server's connection ended. Where no carrier was up at open it is the only sign of that.
bool DeviceGone(int32_t port) {
  PortControlBlock* pcb = SiroGetPcb(port);
  return pcb != nullptr && (std::atomic_ref<uint32_t>(pcb->state).load(std::memory_order_acquire) &
                            SIRO_STATE_DEVICE_GONE) != 0;
}

bool Cancelling(int32_t port) {
  PortWaits* waits = WaitsOf(port);
  return waits != nullptr && waits->cancelling.load(std::memory_order_relaxed);
}

// A cancel's wait that a second interrupt ends: the user who presses Ctrl-C again will not wait.
bool CancelCutShort(int32_t port) {
  PortWaits* waits = WaitsOf(port);
  return waits != nullptr && waits->second_interrupt_ends.load(std::memory_order_relaxed) &&
         g_interrupts.load(std::memory_order_relaxed) >= 2;
}

int32_t SIRO_CALL KeepWaiting(int32_t port) {
  // The caller of an attached Link ends a transfer as an interrupt does; a cancel that is going
  // out is not asked about.
  if (PortWaits* waits = WaitsOf(port); waits != nullptr && !Cancelling(port)) {
    SiroTimeoutFunction caller = waits->caller.load(std::memory_order_relaxed);
    if (caller != nullptr && caller(port) == 0) InterruptAll();
  }
  if (g_interrupted.load(std::memory_order_relaxed) && !Cancelling(port)) return 0;
  if (CancelCutShort(port)) return 0;
  if (Watched(port) && IsCarrierDetect(port) == 0) return 0;
  return 1;
}

// Why a port did not open, in the system's words where a system call said why ("Permission
// denied"), with the process that holds a busy device where its lock names one.
std::string OpenError(int32_t port, const std::string& device, int32_t code) {
  if (code == SIRO_WRONG_STATE) return "the port is open already";
  if (code == SIRO_NO_MEMORY) return "out of memory";
  int32_t err = SiroloLastSystemError(port);
  std::string text = err != 0 ? SystemErrorText(err) : SiroloErrorText(code);
  if (code == SIROLO_E_DEVICE_BUSY) {
    if (int32_t holder = SiroloDeviceHolder(device.c_str()))
      text += " (held by process " + std::to_string(holder) + ")";
  }
  return text;
}

}  // namespace

void InterruptAll() {
  g_interrupted.store(true, std::memory_order_relaxed);
  g_interrupts.fetch_add(1, std::memory_order_relaxed);
}
bool Interrupted() {
  return g_interrupted.load(std::memory_order_relaxed);
}
void ClearInterrupt() {
  g_interrupted.store(false, std::memory_order_relaxed);
  g_interrupts.store(0, std::memory_order_relaxed);
}

std::unique_ptr<Link> Link::Open(const Config& config, std::string* error) {
  if (config.port < 0 || config.port >= SIROLO_MAX_PORTS) {
    *error = "port id out of range";
    return nullptr;
  }
  if (config.bit_rate < 0) {
    *error = "unsupported bit rate " + std::to_string(config.bit_rate);
    return nullptr;
  }
  // A rate of the speed codes' is set by its code, any other as bits per second.
  int32_t speed_code = -1;
  for (int32_t code = 0; code < 32 && speed_code < 0 && config.bit_rate != 0; ++code)
    if (SiroloBitRate(code) == config.bit_rate) speed_code = code;
  if (int32_t code = SiroloMapDevice(config.device_index, config.device.c_str())) {
    *error = config.device + ": " + SiroloErrorText(code);
    return nullptr;
  }
  // The defaults are what the protocol needs: 8 data bits, no parity, one stop bit, no flow
  // control (XON and XOFF are data here).
  int32_t code =
      InitializePort(config.port, config.device_index, 0, 0, 0, 0, kReceiveSize, kTransmitSize, 0);
  if (code != SIRO_OK) {
    *error = config.device + ": " + OpenError(config.port, config.device, code);
    SiroloMapDevice(config.device_index, nullptr);
    return nullptr;
  }
  std::unique_ptr<Link> link(new Link(config.port, config.device_index, LowGetTimerResolution(),
                                      config.bit_rate != 0 ? config.bit_rate : kAssumedBitRate));
  if (speed_code >= 0 && (code = SetBaud(config.port, speed_code)) != SIRO_OK) {
    *error = config.device + ": bit rate refused: " + OpenError(config.port, config.device, code);
    return nullptr;
  }
  if (speed_code < 0 && config.bit_rate != 0) {
    int32_t taken = 0;
    if ((code = SiroloSetBitRate(config.port, config.bit_rate, &taken)) != 0) {
      *error = config.device + ": bit rate " + std::to_string(config.bit_rate) +
               " refused: " + SiroloErrorText(code);
      return nullptr;
    }
    link->bit_rate_ = taken;
  }
  PortWaits& waits = *WaitsOf(config.port);
  waits.carrier_watched.store(IsCarrierDetect(config.port) == 1, std::memory_order_relaxed);
  SiroSetTimeoutFunction(config.port, &KeepWaiting);
  return link;
}

std::unique_ptr<Link> Link::Attach(int32_t port, int32_t bit_rate, SiroTimeoutFunction caller) {
  PortWaits* waits = WaitsOf(port);
  if (waits == nullptr || IsPortAvailable(port) != 0 || bit_rate <= 0) return nullptr;
  std::unique_ptr<Link> link(new Link(port, -1, LowGetTimerResolution(), bit_rate));
  link->attached_ = true;
  waits->carrier_watched.store(IsCarrierDetect(port) == 1, std::memory_order_relaxed);
  waits->caller.store(caller, std::memory_order_relaxed);
  SiroSetTimeoutFunction(port, &KeepWaiting);
  return link;
}

Link::Link(int32_t port, int32_t device_index, int32_t ms_per_tick, int32_t bit_rate)
    : port_(port),
      device_index_(device_index),
      ms_per_tick_(std::max(1, ms_per_tick)),
      bit_rate_(bit_rate) {}

Link::~Link() {
  PortWaits* waits = WaitsOf(port_);
  waits->carrier_watched.store(false, std::memory_order_relaxed);
  if (attached_) {
    SiroSetTimeoutFunction(port_, waits->caller.exchange(nullptr, std::memory_order_relaxed));
    return;
  }
  UnInitializePort(port_);
  SiroloMapDevice(device_index_, nullptr);
}

int32_t Link::Ticks(int32_t ms) const {
  return std::max(1, (ms + ms_per_tick_ - 1) / ms_per_tick_);
}

int32_t Link::LineTimeMs(int32_t n) const {
  return static_cast<int32_t>((int64_t{n} * 10 * 1000 + bit_rate_ - 1) / bit_rate_);
}

bool Link::Gone() const {
  return (Watched(port_) && IsCarrierDetect(port_) == 0) || DeviceGone(port_);
}

bool Link::Ended() const {
  return Gone() || (Interrupted() && !Cancelling(port_));
}

void Link::WatchCarrier() {
  WaitsOf(port_)->carrier_watched.store(IsCarrierDetect(port_) == 1, std::memory_order_relaxed);
}

Link::CancelScope::CancelScope(Link& link) : port_(link.port_) {
  WaitsOf(port_)->cancelling.store(true, std::memory_order_relaxed);
}

Link::CancelScope::~CancelScope() {
  WaitsOf(port_)->second_interrupt_ends.store(false, std::memory_order_relaxed);
  WaitsOf(port_)->cancelling.store(false, std::memory_order_relaxed);
}

void Link::CancelScope::EndWaitsOnASecondInterrupt() {
  WaitsOf(port_)->second_interrupt_ends.store(true, std::memory_order_relaxed);
}

bool Link::AllSent() const {
  return IsAllDataOut(port_) == 1;
}

void Link::DropOutput() {
  FlushTransmitBuffer(port_);
}

bool Link::Put(const uint8_t* data, int32_t n) {
  if (Gone()) return false;
  // Room frees as fast as the line drains; allow it twice the line's time and a second.
  SetTimeout(port_, Ticks(1000 + 2 * LineTimeMs(n)));
  return PutPacket(port_, n, data) == n;
}

int32_t Link::Get(uint8_t* buffer, int32_t n, int32_t timeout_ms) {
  SetTimeout(port_, Ticks(timeout_ms));
  return std::max(0, GetPacket(port_, n, buffer));
}

int32_t Link::AwaitAny(const std::vector<std::string_view>& patterns, int32_t timeout_ms) {
  std::array<const unsigned char*, 8> table{};
  std::array<int32_t, 8> lengths{};
  size_t count = std::min(patterns.size(), table.size());
  for (size_t i = 0; i < count; ++i) {
    table[i] = reinterpret_cast<const unsigned char*>(patterns[i].data());
    lengths[i] = static_cast<int32_t>(patterns[i].size());
  }
  return WaitForTableFixed(port_, Ticks(timeout_ms), nullptr, table.data(), 0, lengths.data());
}

void Link::Purge(int32_t quiet_ms) {
  SetTimeout(port_, Ticks(quiet_ms));
  // A line that never falls quiet is left after as many bytes as its rate carries in ten spans.
  int64_t limit = std::max<int64_t>(64, int64_t{quiet_ms} * bit_rate_ / 1000);
  for (int64_t dropped = 0; dropped < limit; ++dropped) {
    if (GetByte(port_) < 0) break;
  }
}

void Link::Discard() {
  FlushReceiveBuffer(port_);
}

void Link::Drain(int32_t timeout_ms) {
  WaitClock::time_point deadline = WaitClock::now() + std::chrono::milliseconds(timeout_ms);
  while (BytesInTransmitBuffer(port_) > 0 && !Gone() && WaitClock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Link::Turnaround() {
  int64_t us = (int64_t{10} * 1000 * 1000 + bit_rate_ - 1) / bit_rate_;
  if (us >= int64_t{ms_per_tick_} * 1000) {
    SiroDelay(port_, Ticks(static_cast<int32_t>((us + 999) / 1000)));
  } else {
    // Shorter than a tick of the driver's timer.
    std::this_thread::sleep_for(std::chrono::microseconds(us));
  }
}

}  // namespace xmodem
