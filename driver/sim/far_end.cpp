// The far-end API of sirolo.h: a program or test plays the other end of a simulated port.
#include <cstdint>

#include "driver/sim/line.h"
#include "driver/sim/peers.h"
#include "driver/sim/simulation.h"
#include "sirolo.h"

using sirolo::sim::LineOf;
using sirolo::sim::Lock;
using sirolo::sim::Locked;
using sirolo::sim::Now;
using sirolo::sim::ScriptedPeer;
using sirolo::sim::SimLine;

namespace {

// Runs fn on the port's line with the simulation locked; SIROLO_E_NOT_SIMULATED when the port is
// not open on a simulated line.
template <typename Fn>
int32_t OnLine(int32_t port, Fn&& fn) {
  // LineOf hands out a bare pointer, so the lock stays held until fn has returned: closing the
  // port needs the same lock and cannot end the line under fn.
  Lock lock = Locked();
  SimLine* line = LineOf(port);
  if (line == nullptr) return SIROLO_E_NOT_SIMULATED;
  return fn(*line);
}

// As OnLine, for calls that need a ScriptedPeer at the far end; a line with another kind of peer
// answers SIROLO_E_NOT_SIMULATED too.
template <typename Fn>
int32_t OnScripted(int32_t port, Fn&& fn) {
  return OnLine(port, [&](SimLine& line) {
    auto* peer = dynamic_cast<ScriptedPeer*>(&line.peer());
    return peer != nullptr ? fn(*peer) : SIROLO_E_NOT_SIMULATED;
  });
}

// The counting functions answer -1 for every failure, so that no count is mistaken for a code.
int32_t CountOrFailure(int32_t result) { return result == SIROLO_E_NOT_SIMULATED ? -1 : result; }

// A negative delay counts as 0. The line acts on most times not after Now() at once, within the
// call.
int64_t At(int64_t delay_us) { return Now() + (delay_us > 0 ? delay_us : 0); }

}  // namespace

extern "C" {

SIROLO_API(int32_t) SiroloSimSetFarEnd(int32_t port, const SiroloFarEnd* far_end, void* context) {
  return OnScripted(port, [&](ScriptedPeer& peer) {
    peer.SetFarEnd(far_end, context);
    return 0;
  });
}

SIROLO_API(int32_t)
SiroloSimSend(int32_t port, const void* data, int32_t count, int64_t delay_us) {
  return SiroloSimSendSpaced(port, data, count, delay_us, 0);
}

SIROLO_API(int32_t)
SiroloSimSendSpaced(int32_t port, const void* data, int32_t count, int64_t delay_us,
                    int64_t spacing_us) {
  // Refused before the cast to uint32_t could turn a negative count into a huge one. A count of 0
  // may come with null data, and still reports a port that is not simulated.
  if (count < 0 || (count > 0 && data == nullptr)) return SIROLO_E_ARGUMENT;
  return OnLine(port, [&](SimLine& line) {
    // Byte i is due spacing_us * i after the first: delay 1000 and spacing 100 put three bytes at
    // 1000, 1100 and 1200 us from now. Bytes due later are copied, so the caller may reuse data on
    // return.
    line.Arrive(static_cast<const uint8_t*>(data), static_cast<uint32_t>(count),
                At(delay_us), spacing_us);
    return 0;
  });
}

SIROLO_API(int32_t) SiroloSimTake(int32_t port, uint8_t* buffer, int32_t max, int64_t* times) {
  if (max < 0 || (max > 0 && buffer == nullptr)) return -1;
  return CountOrFailure(
      OnScripted(port, [&](ScriptedPeer& peer) { return peer.Take(buffer, max, times); }));
}

SIROLO_API(int32_t) SiroloSimPending(int32_t port) {
  return CountOrFailure(OnScripted(port, [](ScriptedPeer& peer) { return peer.Pending(); }));
}

SIROLO_API(int32_t)
SiroloSimSetModemLines(int32_t port, uint32_t lines, uint32_t mask, int64_t delay_us) {
  return OnLine(port, [&](SimLine& line) {
    // A mask that includes CTS also pumps the line, so output that waited for CTS can start.
    line.SetModemLines(static_cast<uint8_t>(lines), static_cast<uint8_t>(mask), At(delay_us));
    return 0;
  });
}

SIROLO_API(int32_t) SiroloSimRing(int32_t port, int64_t delay_us) {
  return OnLine(port, [&](SimLine& line) {
    // RI rises after the delay and falls 500,000 us later.
    line.Ring(At(delay_us));
    return 0;
  });
}

SIROLO_API(int32_t) SiroloSimLatch(int32_t port, uint32_t bits, int64_t delay_us) {
  constexpr uint32_t kLineEvents = SIRO_FLAG_BREAK | SIRO_FLAG_FRAMING_ERROR |
                                   SIRO_FLAG_INPUT_OVERRUN | SIRO_FLAG_OVERRUN_ERROR |
                                   SIRO_FLAG_PARITY_ERROR | SIRO_FLAG_RING;
  // One bit outside the set refuses the whole call, and nothing is latched.
  if ((bits & ~kLineEvents) != 0) return SIROLO_E_ARGUMENT;
  return OnLine(port, [&](SimLine& line) {
    line.Latch(bits, At(delay_us));
    return 0;
  });
}

SIROLO_API(int32_t) SiroloSimGetControlLines(int32_t port) {
  int32_t lines = -1;
  OnLine(port, [&](SimLine& line) {
    // A negative value from the line becomes 0, so that -1 is left to mean a port with no
    // simulated line.
    lines = line.ControlLines() < 0 ? 0 : line.ControlLines();
    return 0;
  });
  return lines;
}

SIROLO_API(int32_t)
SiroloSimTakeLineChanges(int32_t port, int32_t* lines, int64_t* times, int32_t max) {
  if (max < 0) return -1;
  return CountOrFailure(OnScripted(
      port, [&](ScriptedPeer& peer) { return peer.TakeLineChanges(lines, times, max); }));
}

SIROLO_API(int32_t) SiroloSimUnplug(int32_t port, int64_t delay_us) {
  return OnLine(port, [&](SimLine& line) {
    line.UnplugAt(At(delay_us));
    return 0;
  });
}

SIROLO_API(int32_t) SiroloSimWake(int32_t port, int64_t delay_us) {
  return OnLine(port, [&](SimLine& line) {
    // Scheduled as an event even with no delay, unlike an unplug or a latch.
    line.WakeAt(At(delay_us));
    return 0;
  });
}

SIROLO_API(int32_t) SiroloSimSetInstant(int32_t port, int32_t on) {
  return OnLine(port, [&](SimLine& line) {
    line.SetInstant(on != 0);
    return 0;
  });
}

SIROLO_API(int32_t) SiroloSimSetUartClock(int32_t port, int32_t hz) {
  if (hz < 0) return SIROLO_E_ARGUMENT;
  return OnLine(port, [&](SimLine& line) {
    // Apply skips the rate check at 0. With 1,843,200 Hz the base is 115,200: 9600 divides by 12
    // exactly, while 100,000 would get 115,200, over 2% off, and is refused.
    line.SetUartClock(hz);
    return 0;
  });
}

SIROLO_API(void) SiroloSimSetMonitor(SiroloMonitor monitor, void* context) {
  // Transmitting holds this lock too, so it cannot call the new monitor with the old context.
  Lock lock = Locked();
  sirolo::sim::SetMonitor(monitor, context);
}

}  // extern "C"
