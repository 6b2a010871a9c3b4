// The simulation's own far ends: a program's inbox, the loopback plug and the null-modem cable.
#include "driver/sim/peers.h"

#include <array>
#include <map>
#include <new>

#include "driver/sim/simulation.h"

namespace sirolo::sim {
namespace {

// What a port's DTR and RTS become at the other end of a cable or plug.
uint8_t ModemLinesFor(int32_t control_lines) {
  uint8_t lines = 0;
  if (control_lines & SIROLO_LINE_DTR) lines |= SIRO_MSR_DSR | SIRO_MSR_DCD;
  if (control_lines & SIROLO_LINE_RTS) lines |= SIRO_MSR_CTS;
  return lines;
}

// The mask for every modem line update made here. RI is not in it, so a plug or cable leaves the
// ring line alone.
constexpr uint8_t kCableLines = SIRO_MSR_DSR | SIRO_MSR_DCD | SIRO_MSR_CTS;

// An entry exists from the first Attached until the last Detached. The pointers do not own the
// lines, and breaking holds each side's last break level so that only its start is latched.
struct Cable {
  std::array<SimLine*, 2> ends{nullptr, nullptr};
  std::array<bool, 2> breaking{false, false};
};

std::map<std::string, Cable>& Cables() {
  static auto* const cables = new std::map<std::string, Cable>;  // never destroyed
  return *cables;
}

}  // namespace

// Forgotten without a release, as the lines are (AbandonLinesInChild).
void ForgetCablesInChild() { new (&Cables()) std::map<std::string, Cable>(); }

namespace {

// Keeps the cable's name and its side, not a pointer to the other line, and looks that up on each
// call because the other port may open or close at any time.
class NullModemPeer : public Peer {
 public:
  NullModemPeer(std::string cable, int side) : cable_(std::move(cable)), side_(side) {}

  void Attached(SimLine& line) override {
    Peer::Attached(line);
    Cable& cable = Cables()[cable_];
    cable.ends[side_] = &line;
    // The other port may have set its DTR and RTS before this one opened, so its current state is
    // fetched here instead of waiting for its next change.
    if (SimLine* other = Other()) {
      line.SetModemLines(ModemLinesFor(other->ControlLines()), kCableLines, Now());
    }
  }

  void Received(const uint8_t* data, uint32_t n) override {
    // With no port at the other end the bytes are dropped, not kept for one that opens later.
    if (SimLine* other = Other()) other->Arrive(data, n, Now());
  }

  void ControlLines(int32_t lines) override {
    SimLine* other = Other();
    Cable& cable = Cables()[cable_];
    bool breaking = (lines & SIROLO_LINE_BREAK) != 0;
    bool break_started = breaking && !cable.breaking[side_];
    // Stored before the early return, so a break begun with nobody at the other end still counts
    // as started. A later call with the break still on, say for an RTS change, latches nothing.
    cable.breaking[side_] = breaking;
    if (other == nullptr) return;
    other->SetModemLines(ModemLinesFor(lines), kCableLines, Now());
    if (break_started) other->Latch(SIRO_FLAG_BREAK, Now());
  }

  void Detached() override {
    auto it = Cables().find(cable_);
    if (it != Cables().end()) {
      it->second.ends[side_] = nullptr;
      it->second.breaking[side_] = false;
      // The port that stays sees DSR, DCD and CTS drop and keeps its side. When none stays, the
      // entry goes and the name starts afresh.
      if (SimLine* other = it->second.ends[1 - side_]) {
        other->SetModemLines(0, kCableLines, Now());
      } else {
        Cables().erase(it);
      }
    }
    Peer::Detached();
  }

 private:
  SimLine* Other() {
    auto it = Cables().find(cable_);
    return it != Cables().end() ? it->second.ends[1 - side_] : nullptr;
  }

  std::string cable_;
  int side_;
};

}  // namespace

// The callbacks run with the simulation locked, which a port's control side takes after its own
// mutex: the port operations they call do not wait for another thread's control side.
void ScriptedPeer::Received(const uint8_t* data, uint32_t n) {
  if (has_far_end_) {
    ControlWaitsForbidden no_waits;
    // Once a far end is set, bytes bypass the inbox even if it has no received callback; they are
    // then discarded.
    if (far_end_.received != nullptr)
      far_end_.received(context_, line_->PortId(), data, static_cast<int32_t>(n));
    return;
  }
  int64_t now = Now();
  for (uint32_t i = 0; i < n; ++i) inbox_.emplace_back(data[i], now);
}

void ScriptedPeer::ControlLines(int32_t lines) {
  // Unlike received bytes, line changes are recorded whether or not callbacks are set.
  line_changes_.emplace_back(lines, Now());
  ControlWaitsForbidden no_waits;
  if (has_far_end_ && far_end_.control_lines != nullptr)
    far_end_.control_lines(context_, line_->PortId(), lines);
}

void ScriptedPeer::Wake() {
  ControlWaitsForbidden no_waits;
  if (has_far_end_ && far_end_.wake != nullptr) far_end_.wake(context_, line_->PortId());
}

void ScriptedPeer::SetFarEnd(const SiroloFarEnd* far_end, void* context) {
  has_far_end_ = far_end != nullptr;
  // The struct is copied but context is kept as a bare pointer. Null brings back the inbox, whose
  // earlier bytes are still there.
  far_end_ = far_end != nullptr ? *far_end : SiroloFarEnd{};
  context_ = context;
}

// Takes the oldest bytes first and never waits: with 5 pending and max 3 it returns 3 and leaves
// 2.
int32_t ScriptedPeer::Take(uint8_t* out, int32_t max, int64_t* times) {
  int32_t n = 0;
  while (n < max && !inbox_.empty()) {
    out[n] = inbox_.front().first;
    if (times != nullptr) times[n] = inbox_.front().second;
    inbox_.pop_front();
    ++n;
  }
  return n;
}

int32_t ScriptedPeer::TakeLineChanges(int32_t* lines, int64_t* times, int32_t max) {
  int32_t n = 0;
  while (n < max && !line_changes_.empty()) {
    // Either array may be null; the entries are removed all the same.
    if (lines != nullptr) lines[n] = line_changes_.front().first;
    if (times != nullptr) times[n] = line_changes_.front().second;
    line_changes_.pop_front();
    ++n;
  }
  return n;
}

void LoopbackPeer::Received(const uint8_t* data, uint32_t n) { line_->Arrive(data, n, Now()); }

void LoopbackPeer::ControlLines(int32_t lines) {
  line_->SetModemLines(ModemLinesFor(lines), kCableLines, Now());
  bool breaking = (lines & SIROLO_LINE_BREAK) != 0;
  if (breaking && !breaking_) line_->Latch(SIRO_FLAG_BREAK, Now());
  breaking_ = breaking;
}

std::unique_ptr<Peer> MakeNullModemPeer(const std::string& cable, int32_t* code) {
  Lock lock = Locked();
  auto it = Cables().find(cable);
  int side = 0;
  if (it != Cables().end()) {
    if (it->second.ends[0] != nullptr && it->second.ends[1] != nullptr) {
      *code = SIROLO_E_DEVICE_BUSY;
      return nullptr;
    }
    // Takes the free end, 0 first: if side 0 has closed while side 1 stays open, the next port
    // becomes side 0. The caller must hold the recursive lock until Attached, or two peers could
    // be given the same end.
    side = it->second.ends[0] == nullptr ? 0 : 1;
  }
  // The end is claimed in Attached, under the same lock.
  return std::make_unique<NullModemPeer>(cable, side);
}

}  // namespace sirolo::sim
