// What a modem's commands set: the S-registers and the switches, as Z and &F restore them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace siro::emulator {

// The S-registers with a meaning; the others up to kRegisterCount - 1 only hold a value.
enum Register : int {
  kAutoAnswer = 0,     // rings before answering, 0 never
  kRingCount = 1,      // rings counted; back to 0 a while after the last
  kEscapeChar = 2,     // above 127: no escape
  kCrChar = 3,         // ends a command line and frames results
  kLfChar = 4,         // frames results
  kBackspaceChar = 5,  // takes back the last character of a command line
  kDialToneWait = 6,   // seconds before reporting no dial tone
  kCarrierWait = 7,    // seconds from the last digit, or from answering, to a carrier
  kCommaPause = 8,     // seconds of a ',' in a dial string
  kCarrierDetect = 9,  // tenths of a second (kept, not used)
  kCarrierLoss = 10,   // tenths of a second between losing the carrier and hanging up
  kToneDuration = 11,  // milliseconds of a tone digit and of the pause after it
  kGuardTime = 12,     // fiftieths of a second of silence around the escape sequence
  kRegisterCount = 40,
};

// Commands whose values a modem keeps while the emulation does not depend on them (modulation
// standards, error control, compression, options of the telephone line and of the DTE's lines):
// each takes the values of its mask, and like every setting Z and &F restore them and &V shows
// them.
struct KeptSwitch {
  char prefix;      // 0 for a letter alone, else '&', '\\' or '%'
  char letter;      // upper case
  uint32_t values;  // bit n set: the value n is taken
  uint8_t factory;
};

constexpr uint32_t UpTo(int n) {
  return (uint32_t{2} << n) - 1;
}

inline constexpr KeptSwitch kKeptSwitches[] = {
    {0, 'B', UpTo(1), 0},    // ITU-T or Bell modulation at 300 and 1200 bit/s
    {0, 'W', UpTo(2), 0},    // the progress reports of a connection
    {0, 'Y', UpTo(1), 0},    // disconnect on a long space
    {'&', 'G', UpTo(2), 0},  // guard tone
    {'&', 'J', UpTo(1), 0},  // telephone jack
    {'&', 'K', UpTo(6), 3},  // flow control: RTS and CTS are honoured whatever it says
    {'&', 'L', UpTo(1), 0},  // dial-up or leased line
    {'&', 'P', UpTo(1), 0},  // pulse make/break ratio
    // direct, error control or buffered: no synchronous mode
    {'&', 'Q', 1u | 1u << 5 | 1u << 6, 5},
    {'&', 'R', UpTo(1), 1},   // CTS and RTS
    {'&', 'S', UpTo(1), 0},   // DSR: the emulated modem holds it on
    {'&', 'Y', UpTo(1), 0},   // the profile taken at power-up
    {'\\', 'A', UpTo(3), 3},  // error-control block size
    {'\\', 'J', UpTo(1), 0},  // DTE rate follows the connection
    {'\\', 'K', UpTo(5), 5},  // what a break does
    {'\\', 'N', UpTo(5), 3},  // error control
    {'\\', 'Q', UpTo(3), 3},  // flow control
    {'\\', 'V', UpTo(1), 0},  // protocol in the connect report
    {'%', 'C', UpTo(3), 3},   // data compression
    {'%', 'E', UpTo(2), 1},   // retrain on line quality
};
inline constexpr size_t kKeptCount = sizeof kKeptSwitches / sizeof kKeptSwitches[0];

constexpr std::array<uint8_t, kKeptCount> FactoryKept() {
  std::array<uint8_t, kKeptCount> values{};
  for (size_t i = 0; i < kKeptCount; ++i) values[i] = kKeptSwitches[i].factory;
  return values;
}

struct Settings {
  bool echo = true;     // E
  bool verbose = true;  // V
  bool quiet = false;   // Q
  int result_set = 4;   // X: 0 basic results only ... 4 all
  int speaker = 1;      // M
  int volume = 2;       // L
  int dcd_mode = 1;     // &C: 0 CD always on, 1 CD follows the carrier
  int dtr_mode = 2;     // &D: 0 ignore, 1 command mode, 2 hang up, 3 hang up and reset
  bool pulse = false;   // T or P: how D dials digits before its dial string says
  std::array<uint8_t, kKeptCount> kept = FactoryKept();
  // The extended parameters, kept as well: the service class (+FCLASS, data only), the DTE's
  // rate (+IPR, 0: whatever the DTE uses), its character framing (+ICF) and local flow control
  // (+IFC).
  int32_t service_class = 0;
  int32_t dte_rate = 0;
  std::array<int32_t, 2> framing = {3, 3};
  std::array<int32_t, 2> local_flow = {2, 2};
  std::array<uint8_t, kRegisterCount> s = {0, 0, 43, 13, 10, 8, 2, 50, 2, 6, 14, 95, 50};
};

}  // namespace siro::emulator
