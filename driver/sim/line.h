// A simulated line: the backend of a port whose far end is code (a test's inbox or callbacks,
// the loopback plug, a second port through a null-modem cable, or the modem emulator).
//
// Everything here runs with the simulation locked (driver/sim/simulation.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "driver/core/backend.h"
#include "driver/core/port.h"

namespace sirolo::sim {

class SimLine;

// The far end of a line. It is told what the port does and answers through its line.
class Peer {
 public:
  virtual ~Peer() = default;
  // The line exists and the port is about to open; line stays valid until Detached returns.
  virtual void Attached(SimLine& line) { line_ = &line; }
  // Bytes the port transmitted, at the moment the line delivers them.
  virtual void Received(const uint8_t* data, uint32_t n) = 0;
  // DTR, RTS or break as the port drives them now (SIROLO_LINE_* bits).
  virtual void ControlLines(int32_t /*lines*/) {}
  // The port's speed changed.
  virtual void BitRateChanged(int32_t /*bit_rate*/) {}
  // A wake-up asked for with SimLine::WakeAt.
  virtual void Wake() {}
  // The port closes; no call follows.
  virtual void Detached() { line_ = nullptr; }

 protected:
  SimLine* line_ = nullptr;
};

class SimLine : public std::enable_shared_from_this<SimLine> {
 public:
  SimLine(DriverPort& port, std::unique_ptr<Peer> peer);

  int32_t PortId() const { return port_.id(); }
  Peer& peer() { return *peer_; }
  bool closed() const { return closed_; }

  // ---- The far end's side ----
  // Bytes that arrive in the port's receive buffer at time at (at once when it is not later than
  // now), or spaced apart from at on.
  void Arrive(const uint8_t* data, uint32_t n, int64_t at, int64_t spacing = 0);
  // Modem lines as the port sees them (SIRO_MSR_* bits under mask), from time at.
  void SetModemLines(uint8_t lines, uint8_t mask, int64_t at);
  // Latches flags-word bits at time at.
  void Latch(uint32_t bits, int64_t at);
  // A ring at time at: latches the ring bit and pulses RI.
  void Ring(int64_t at);
  // Calls the peer's Wake at time at.
  void WakeAt(int64_t at);
  // The port's device vanishes at time at: the port's device is gone, its lines drop, the far end
  // sees DTR and RTS drop, and nothing crosses the line any more either way.
  void UnplugAt(int64_t at);
  int32_t ControlLines() const { return reported_lines_; }
  int32_t BitRate() const { return bit_rate_; }
  void SetInstant(bool on);
  // The line makes its rates from a UART clock of hz (16 clocks a bit, a whole divisor) from the
  // port's next setting on; 0: every rate exactly.
  void SetUartClock(int32_t hz) { uart_clock_ = hz; }

  // ---- The port's side (SimBackend) ----
  int32_t Apply(const PortControlBlock& config);
  void SetRequestedLines(bool dtr, bool rts);
  void SetBreak(bool on);
  void Pump();
  void FlowCheck();
  // Whether flow control holds the far end now; read without the simulation's lock, so that the
  // receive path locks only when there is something to let go. The hold is ordered against the
  // receive count as a seq_cst fence would order it: the application's take changes the count
  // with a read-modify-write, FlowCheck makes one on the same word after setting the hold
  // (DriverPort::FenceReceive), and whichever comes second sees what the first did before it.
  // (ThreadSanitizer cannot follow stand-alone fences; it follows this.)
  bool Holding() const { return holding_.load(std::memory_order_acquire); }
  void FlushTransmit();
  bool TransmitterEmpty() const { return !shifting_; }
  // Every queued byte has reached the far end, or none ever will.
  bool Quiet() const { return closed_ || unplugged_ || (!shifting_ && port_.TransmitCount() == 0); }
  void Close(bool hang_up);
  // In a child made by fork(): the line is the parent's. It ends as a closed line does, without a
  // word to its far end, which is the parent's too (its callbacks are the parent's code).
  void Abandon() { closed_ = true; }

 private:
  // Schedules fn at time at for as long as the line is open.
  void At(int64_t at, std::function<void()> fn);
  void DeliverNow(const uint8_t* data, uint32_t n);
  // Puts the next byte on the wire: it ends one character after the one before when the line
  // has not stopped in between, else one character from now.
  void StartCharacter(uint8_t byte);
  void ShiftOut(uint8_t byte);
  void Unplug();
  // Hands bytes the line delivered to the far end, showing them to the monitor first.
  void ToFarEnd(const uint8_t* data, uint32_t n);
  void ReportLines();

  DriverPort& port_;
  std::unique_ptr<Peer> peer_;
  bool closed_ = false;
  bool unplugged_ = false;
  bool instant_ = false;
  bool shifting_ = false;  // a byte is on its way to the far end
  bool continuing_ = false;  // Pump runs right after a character was delivered
  int32_t bit_rate_ = 9600;
  int32_t uart_clock_ = 0;
  // The run of characters the line sends back to back, timed by exact arithmetic so that no
  // rounding adds up: its n-th character ends at
  //   run_origin_ + (run_fraction_ + n * ten bits) / run_rate_   (microseconds, rounded once),
  // run_fraction_ being the part of a microsecond, in units of 1 / run_rate_, where the run
  // began. A speed change starts a new stretch of the run at the exact end of the character on
  // the wire.
  int64_t run_origin_ = 0;
  int64_t run_fraction_ = 0;
  int32_t run_rate_ = 0;
  int64_t run_count_ = 0;  // characters of the stretch so far
  int64_t run_end_ = -1;   // when the last of them ends, rounded; -1 before the first
  bool rts_cts_ = false;
  uint32_t stop_below_ = 0;   // free space under which the far end is stopped
  uint32_t resume_above_ = 0; // free space over which it may go on
  bool held_ = false;         // our RTS is down because the receive buffer is filling
  std::atomic<bool> holding_{false};  // held_, for readers without the lock
  bool dtr_ = false;
  bool rts_ = false;
  bool break_ = false;
  int32_t reported_lines_ = -1;
};

// Whether name is a well-formed simulated device: "sim:line", "sim:loopback", "sim:modem",
// "sim:modem:<number>" or "sim:null-modem:<number>".
bool IsSimDeviceName(const std::string& name);

// The backend for a "sim:" device name, or null with *code set.
std::unique_ptr<Backend> OpenSimBackend(DriverPort& port, const std::string& device,
                                        int32_t* code);

// The line of an open simulated port, or null. Simulation locked.
SimLine* LineOf(int32_t port);

// In a child made by fork(), before anything else of the simulation runs: every line there is is
// the parent's. They are abandoned (their events are dropped unseen, the far-end functions refuse
// their ports) and forgotten, with the null-modem cables between them.
void AbandonLinesInChild();

// The modem emulator as a far end ("sim:modem[:<number>]"); null with *code when it cannot be
// made. Defined with the emulator's adapter.
std::unique_ptr<Peer> MakeModemPeer(const std::string& number, int32_t* code);

// Reports bytes to the monitor, if one is set.
void Monitor(int32_t port, int32_t direction, const uint8_t* data, uint32_t n);
void SetMonitor(SiroloMonitor monitor, void* context);

}  // namespace sirolo::sim
