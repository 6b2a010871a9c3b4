// Simulated lines: bytes leave the port at the line's speed (or at once when instant), arrive from
// the far end when it says, and the modem and control lines pass between the two ends.
#include "driver/sim/line.h"

#include <algorithm>
#include <map>
#include <new>
#include <utility>
#include <vector>

#include "driver/core/settings.h"
#include "driver/sim/peers.h"
#include "driver/sim/simulation.h"
#include "sirolo.h"

namespace sirolo::sim {
namespace {

struct Registry {
  std::map<int32_t, std::weak_ptr<SimLine>> lines;
  SiroloMonitor monitor = nullptr;
  void* monitor_context = nullptr;
};

Registry& Reg() {
  static Registry* const registry = new Registry;  // never destroyed, see simulation.h
  return *registry;
}

// Ten bits a character, in bit-microseconds: a character takes kCharacterBits / rate us.
constexpr int64_t kCharacterBits = 10'000'000;

// a / b rounded to the nearest integer, halves up; a >= 0, b > 0.
int64_t RoundedDivision(int64_t a, int64_t b) {
  return (2 * a + b) / (2 * b);
}

// The rate a UART with a clock of hz makes for rate: hz / 16 divided by the nearest whole
// divisor. False when that is more than 2% off, as a tty's driver would refuse it.
bool MadeRate(int64_t hz, int64_t rate, int32_t* made) {
  const int64_t base = hz / 16;
  const int64_t divisor = std::max<int64_t>(1, RoundedDivision(base, rate));
  const int64_t rate_made = RoundedDivision(base, divisor);
  const int64_t off = rate_made > rate ? rate_made - rate : rate - rate_made;
  if (rate_made <= 0 || off * 50 > rate) return false;
  *made = static_cast<int32_t>(rate_made);
  return true;
}

// The port's backend: every member locks the simulation and forwards to the line.
class SimBackend : public Backend {
 public:
  explicit SimBackend(std::shared_ptr<SimLine> line) : line_(std::move(line)) {}

  int32_t Apply(const PortControlBlock& config) override {
    Lock lock = Locked();
    return line_->Apply(config);
  }
  int32_t SetControlLines(bool dtr, bool rts) override {
    Lock lock = Locked();
    line_->SetRequestedLines(dtr, rts);
    return 0;
  }
  int32_t SetBreak(bool on) override {
    Lock lock = Locked();
    line_->SetBreak(on);
    return 0;
  }
  void TransmitQueued() override {
    Lock lock = Locked();
    line_->Pump();
  }
  void ReceiveDrained() override {
    // The take's change of the count pairs with FlowCheck's fence on it: either this sees the
    // hold, or FlowCheck sees the room this consumer just made.
    if (!line_->Holding()) return;
    Lock lock = Locked();
    line_->FlowCheck();
  }
  int32_t FlushTransmit() override {
    Lock lock = Locked();
    line_->FlushTransmit();
    return 0;
  }
  int32_t ReadBitRate(const PortControlBlock& /*config*/, int32_t* rate) override {
    Lock lock = Locked();
    *rate = line_->BitRate();
    return 0;
  }
  int32_t TransmitterEmpty(bool* empty) override {
    Lock lock = Locked();
    *empty = line_->TransmitterEmpty();
    return 0;
  }
  uint32_t QueuedInDevice() override {
    Lock lock = Locked();
    return line_->TransmitterEmpty() ? 0 : 1;
  }
  // On the virtual clock the close takes the line's time as a wait would: the simulation runs
  // until the last byte has reached the far end (the clock then stands there), a flush cuts it
  // short, no byte has moved for the stall time, or the bound has passed. On the real clock the
  // simulation thread moves the bytes while the close waits.
  void Drain(DriverPort& port, const DrainLimits& limits) override {
    if (!IsVirtual()) {
      Backend::Drain(port, limits);
      return;
    }
    Lock lock = Locked();
    const int64_t end = Now() + limits.bound_us;
    // A byte moves when it leaves the ring for the wire and when it reaches the far end.
    auto left = [&] {
      return 2 * uint64_t{port.TransmitCount()} + (line_->TransmitterEmpty() ? 0 : 1);
    };
    uint64_t last = left();
    int64_t moved_at = Now();
    for (;;) {
      if (line_->Quiet()) return;
      if (port.DrainCut()) break;
      const int64_t until = std::min(end, moved_at + limits.stall_us);
      if (!RunUntil(until, [&] { return line_->Quiet() || port.DrainCut() || left() != last; }))
        break;
      if (left() != last) {
        last = left();
        moved_at = Now();
      }
    }
    line_->FlushTransmit();
  }
  void Close(bool hang_up) override {
    Lock lock = Locked();
    line_->Close(hang_up);
    Reg().lines.erase(line_->PortId());
  }

 private:
  std::shared_ptr<SimLine> line_;
};

}  // namespace

SimLine::SimLine(DriverPort& port, std::unique_ptr<Peer> peer)
    : port_(port), peer_(std::move(peer)) {}

void SimLine::At(int64_t at, std::function<void()> fn) {
  std::weak_ptr<SimLine> weak = weak_from_this();
  Schedule(at, std::move(fn), [weak] {
    std::shared_ptr<SimLine> line = weak.lock();
    return line != nullptr && !line->closed_;
  });
}

void SimLine::Arrive(const uint8_t* data, uint32_t n, int64_t at, int64_t spacing) {
  if (n == 0) return;
  int64_t now = Now();
  if (spacing <= 0 && at <= now) {
    DeliverNow(data, n);
    return;
  }
  auto self = shared_from_this();
  if (spacing <= 0) {
    At(at, [self, bytes = std::vector<uint8_t>(data, data + n)] {
      self->DeliverNow(bytes.data(), static_cast<uint32_t>(bytes.size()));
    });
    return;
  }
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t byte = data[i];
    int64_t when = at + spacing * i;
    if (when <= now) {
      DeliverNow(&byte, 1);
      continue;
    }
    At(when, [self, byte] { self->DeliverNow(&byte, 1); });
  }
}

void SimLine::DeliverNow(const uint8_t* data, uint32_t n) {
  if (unplugged_) return;  // lost on the way
  Monitor(PortId(), 1, data, n);
  port_.Deliver(data, n);
  FlowCheck();
}

void SimLine::SetModemLines(uint8_t lines, uint8_t mask, int64_t at) {
  auto apply = [self = shared_from_this(), lines, mask] {
    if (self->closed_ || self->unplugged_) return;
    self->port_.SetModemStatus(lines, mask);
    if (mask & SIRO_MSR_CTS) self->Pump();
  };
  if (at <= Now()) {
    apply();
  } else {
    At(at, apply);
  }
}

void SimLine::Latch(uint32_t bits, int64_t at) {
  auto apply = [self = shared_from_this(), bits] {
    if (!self->closed_ && !self->unplugged_) self->port_.Latch(bits);
  };
  if (at <= Now()) {
    apply();
  } else {
    At(at, apply);
  }
}

void SimLine::Ring(int64_t at) {
  constexpr int64_t kRingPulse = 500'000;
  Latch(SIRO_FLAG_RING, at);
  SetModemLines(SIRO_MSR_RI, SIRO_MSR_RI, at);
  SetModemLines(0, SIRO_MSR_RI, (at > Now() ? at : Now()) + kRingPulse);
}

void SimLine::WakeAt(int64_t at) {
  At(at, [self = shared_from_this()] { self->peer_->Wake(); });
}

void SimLine::UnplugAt(int64_t at) {
  if (at <= Now()) {
    Unplug();
  } else {
    At(at, [self = shared_from_this()] { self->Unplug(); });
  }
}

void SimLine::Unplug() {
  if (closed_ || unplugged_) return;
  unplugged_ = true;
  port_.MarkDeviceGone();
  ReportLines();
}

void SimLine::SetInstant(bool on) {
  instant_ = on;
  Pump();
}

int32_t SimLine::Apply(const PortControlBlock& config) {
  LineFormat format = FormatOf(config);
  if (format.bit_rate <= 0) return SIROLO_E_CONFIG;
  if (uart_clock_ > 0) {
    if (!MadeRate(uart_clock_, format.bit_rate, &format.bit_rate)) return SIROLO_E_CONFIG;
  }
  rts_cts_ = format.rts_cts;
  const FlowThresholds thresholds = FlowThresholdsOf(config);
  stop_below_ = thresholds.stop_below;
  resume_above_ = thresholds.resume_above;
  bool changed = format.bit_rate != bit_rate_;
  bit_rate_ = format.bit_rate;
  if (changed) peer_->BitRateChanged(bit_rate_);
  FlowCheck();
  Pump();
  return 0;
}

void SimLine::SetRequestedLines(bool dtr, bool rts) {
  dtr_ = dtr;
  rts_ = rts;
  ReportLines();
}

void SimLine::SetBreak(bool on) {
  break_ = on;
  ReportLines();
}

void SimLine::ReportLines() {
  if (closed_) return;
  bool rts = rts_ && !held_;
  int32_t lines = (dtr_ ? SIROLO_LINE_DTR : 0) | (rts ? SIROLO_LINE_RTS : 0) |
                  (break_ ? SIROLO_LINE_BREAK : 0);
  if (unplugged_) lines = 0;  // the far end's side of a pulled cable
  if (lines == reported_lines_) return;
  reported_lines_ = lines;
  peer_->ControlLines(lines);
}

// With hardware flow control, RTS follows the receive buffer: down when free space falls below
// the first threshold, up again once it rises above the second.
void SimLine::FlowCheck() {
  if (closed_) return;
  bool held = held_;
  if (!rts_cts_) {
    held = false;
  } else {
    uint32_t free = port_.ReceiveFree();
    if (!held_ && free < stop_below_) held = true;
    if (held_ && free > resume_above_) held = false;
  }
  if (held && !held_) {
    holding_.store(true, std::memory_order_relaxed);
    port_.FenceReceive();
    if (port_.ReceiveFree() > resume_above_) {  // the application made room meanwhile
      holding_.store(false, std::memory_order_relaxed);
      held = false;
    }
  } else if (!held && held_) {
    holding_.store(false, std::memory_order_relaxed);
  }
  if (held != held_) {
    held_ = held;
    ReportLines();
  }
}

void SimLine::Pump() {
  if (closed_ || unplugged_) return;
  if (rts_cts_ && (port_.ModemStatus() & SIRO_MSR_CTS) == 0) return;
  // A byte still on its way at the line's speed goes first; ShiftOut pumps again after it.
  if (shifting_) return;
  if (instant_) {
    // Under hardware flow control one byte at a time, so that a far end whose RTS drops while
    // it takes a byte stops the next one.
    uint8_t chunk[256];
    const uint32_t most = rts_cts_ ? 1 : sizeof chunk;
    while (uint32_t n = port_.TakeTransmit(chunk, most)) {
      ToFarEnd(chunk, n);
      if (closed_) return;
      if (rts_cts_ && (port_.ModemStatus() & SIRO_MSR_CTS) == 0) return;
    }
    return;
  }
  uint8_t byte = 0;
  if (port_.TakeTransmit(&byte, 1) == 0) return;
  StartCharacter(byte);
}

void SimLine::StartCharacter(uint8_t byte) {
  // A character that follows the one just delivered starts where that one ended, also when its
  // event ran late: on the real clock the host wakes a thread a millisecond late or more (on
  // Windows), and a run restarted from then would fall behind the line's speed at every byte.
  const int64_t now = continuing_ ? run_end_ : Now();
  if (now != run_end_) {
    // The line stood still (or never ran): a new run from now.
    run_origin_ = now;
    run_fraction_ = 0;
    run_rate_ = bit_rate_;
    run_count_ = 0;
  } else if (bit_rate_ != run_rate_) {
    // Back to back at another speed: the new stretch starts where the last character ended
    // exactly, its fraction of a microsecond carried over to the new rate's units.
    const int64_t elapsed = run_fraction_ + run_count_ * kCharacterBits;
    run_origin_ += elapsed / run_rate_;
    run_fraction_ = RoundedDivision((elapsed % run_rate_) * bit_rate_, run_rate_);
    if (run_fraction_ >= bit_rate_) {
      run_origin_ += 1;
      run_fraction_ -= bit_rate_;
    }
    run_rate_ = bit_rate_;
    run_count_ = 0;
  }
  ++run_count_;
  run_end_ = run_origin_ + RoundedDivision(run_fraction_ + run_count_ * kCharacterBits, run_rate_);
  shifting_ = true;
  At(run_end_, [self = shared_from_this(), byte] { self->ShiftOut(byte); });
}

void SimLine::ShiftOut(uint8_t byte) {
  shifting_ = false;
  if (closed_ || unplugged_) return;
  ToFarEnd(&byte, 1);
  continuing_ = true;
  Pump();
  continuing_ = false;
}

void SimLine::ToFarEnd(const uint8_t* data, uint32_t n) {
  Monitor(PortId(), 0, data, n);
  peer_->Received(data, n);
}

void SimLine::FlushTransmit() { port_.DiscardTransmit(); }

void SimLine::Close(bool hang_up) {
  if (closed_) return;
  if (hang_up) {
    dtr_ = false;
    rts_ = false;
  }
  break_ = false;
  ReportLines();
  closed_ = true;
  peer_->Detached();
}

bool IsSimDeviceName(const std::string& name) {
  if (name == "sim:line" || name == "sim:loopback" || name == "sim:modem") return true;
  auto number_after = [&](const std::string& prefix) {
    if (name.rfind(prefix, 0) != 0) return false;
    std::string rest = name.substr(prefix.size());
    if (rest.empty() || rest.size() > 32) return false;
    for (char c : rest)
      if (c < '0' || c > '9') return false;
    return true;
  };
  return number_after("sim:null-modem:") || number_after("sim:modem:");
}

std::unique_ptr<Backend> OpenSimBackend(DriverPort& port, const std::string& device,
                                        int32_t* code) {
  Lock lock = Locked();
  const std::string kind = device.substr(4);
  std::unique_ptr<Peer> peer;
  *code = 0;
  if (kind == "line") {
    peer = std::make_unique<ScriptedPeer>();
  } else if (kind == "loopback") {
    peer = std::make_unique<LoopbackPeer>();
  } else if (kind.rfind("null-modem:", 0) == 0) {
    peer = MakeNullModemPeer(kind.substr(11), code);
  } else if (kind == "modem" || kind.rfind("modem:", 0) == 0) {
    peer = MakeModemPeer(kind.size() > 6 ? kind.substr(6) : std::string(), code);
  } else {
    *code = SIROLO_E_DEVICE_NAME;
  }
  if (peer == nullptr) {
    if (*code == 0) *code = SIROLO_E_NO_DEVICE;
    return nullptr;
  }
  auto line = std::make_shared<SimLine>(port, std::move(peer));
  line->peer().Attached(*line);
  Reg().lines[port.id()] = line;
  return std::make_unique<SimBackend>(std::move(line));
}

void AbandonLinesInChild() {
  for (auto& entry : Reg().lines) {
    if (std::shared_ptr<SimLine> line = entry.second.lock()) line->Abandon();
  }
  // Forgotten without a release: the child of a fork must not call the allocator (see
  // simulation.h). The parent's entries stay where they are, unreachable.
  new (&Reg().lines) decltype(Registry::lines)();
  ForgetCablesInChild();
}

SimLine* LineOf(int32_t port) {
  auto it = Reg().lines.find(port);
  if (it == Reg().lines.end()) return nullptr;
  std::shared_ptr<SimLine> line = it->second.lock();
  return line != nullptr && !line->closed() ? line.get() : nullptr;
}

void Monitor(int32_t port, int32_t direction, const uint8_t* data, uint32_t n) {
  Registry& reg = Reg();
  ControlWaitsForbidden no_waits;  // see ScriptedPeer
  if (reg.monitor != nullptr)
    reg.monitor(reg.monitor_context, port, direction, data, static_cast<int32_t>(n), Now());
}

void SetMonitor(SiroloMonitor monitor, void* context) {
  Reg().monitor = monitor;
  Reg().monitor_context = context;
}

}  // namespace sirolo::sim
