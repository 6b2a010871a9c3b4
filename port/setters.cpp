// Line parameters and control lines. Each setter edits a fresh copy of the port's configuration
// record and hands the whole copy back, so every byte it does not set returns to the driver as the
// driver gave it. The values are the driver's to accept or refuse.
#include "lowdriver/lowdriver.h"
#include "port/port.h"

namespace {

// Reads the configuration, lets edit change it, and hands it back: 0, 2 when the port is not
// open, or the driver's code. A port that another thread closes meanwhile (the close began before
// the copy was handed back, or ended between the two calls) is a port that is not open too.
template <typename Edit>
int32_t EditConfig(int32_t port, Edit edit) {
  PortControlBlock config;
  if (int32_t code = siro::low::GetPortConfig(port, &config)) return code;
  if (!siro::IsOpenState(config)) return SIRO_WRONG_STATE;
  edit(config);
  const int32_t code = siro::low::SetPortConfig(port, &config);
  return code == siro::low::kNotOpen ? SIRO_WRONG_STATE : code;
}

int32_t ZeroOrFailure(int32_t code) { return code == 0 ? 0 : -1; }

}  // namespace

extern "C" {

SIRO_API(int32_t) SetBaud(int32_t port, int32_t speed_code) {
  return EditConfig(port, [&](PortControlBlock& c) { c.speed_code = speed_code; });
}

SIRO_API(int32_t)
SetPortCharacteristics(int32_t port, int32_t speed_code, int32_t c1, int32_t c2, int32_t c3,
                       int32_t c4) {
  return EditConfig(port, [&](PortControlBlock& c) {
    c.speed_code = speed_code;
    c.characteristic1 = static_cast<uint16_t>(c1);
    c.characteristic2 = static_cast<uint16_t>(c2);
    c.characteristic3 = static_cast<uint16_t>(c3);
    c.characteristic4 = static_cast<uint16_t>(c4);
  });
}

SIRO_API(int32_t)
SetFlowControlCharacters(int32_t port, int32_t ch1, int32_t ch2, int32_t ch3, int32_t ch4) {
  return EditConfig(port, [&](PortControlBlock& c) {
    c.flow_char1 = static_cast<uint8_t>(ch1);
    c.flow_char2 = static_cast<uint8_t>(ch2);
    c.flow_char3 = static_cast<uint8_t>(ch3);
    c.flow_char4 = static_cast<uint8_t>(ch4);
  });
}

SIRO_API(int32_t) SetFlowControlThreshold(int32_t port, uint32_t threshold1, uint32_t threshold2) {
  return EditConfig(port, [&](PortControlBlock& c) {
    c.flow_threshold1 = threshold1;
    c.flow_threshold2 = threshold2;
  });
}

// The wait between the two hand-overs runs message handlers, which may change settings or close
// the port: the break is ended on a fresh copy, which changes the break word alone, and only on the
// opening it was begun on. Should the fresh copy not be read or not be taken, the break is ended on
// the copy that began it (what a handler changed meanwhile is then lost) rather than left on: the
// result is -1 either way.
SIRO_API(int32_t) SendBreak(int32_t port, int32_t ticks) {
  const siro::Opening opening(port);
  PortControlBlock began;
  if (siro::low::GetPortConfig(port, &began) != 0) return -1;
  began.break_word = 1;
  if (siro::low::SetPortConfig(port, &began) != 0) return -1;
  SiroDelay(port, ticks);
  if (!opening.IsCurrent()) return -1;
  began.break_word = 0;
  PortControlBlock config;
  if (siro::low::GetPortConfig(port, &config) != 0 || !siro::IsOpenState(config)) {
    siro::low::SetPortConfig(port, &began);
    return -1;
  }
  config.break_word = 0;
  if (siro::low::SetPortConfig(port, &config) != 0) {
    siro::low::SetPortConfig(port, &began);
    return -1;
  }
  return 0;
}

SIRO_API(int32_t) DtrOn(int32_t port) { return ZeroOrFailure(siro::low::DtrOn(port)); }
SIRO_API(int32_t) DtrOff(int32_t port) { return ZeroOrFailure(siro::low::DtrOff(port)); }
SIRO_API(int32_t) RtsOn(int32_t port) { return ZeroOrFailure(siro::low::RtsOn(port)); }
SIRO_API(int32_t) RtsOff(int32_t port) { return ZeroOrFailure(siro::low::RtsOff(port)); }

}  // extern "C"
