// What a modem's commands set: the S-registers and the switches, as Z and &F restore them.
#pragma once

#include <array>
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

struct Settings {
  bool echo = true;     // E
  bool verbose = true;  // V
  bool quiet = false;   // Q
  int result_set = 4;   // X: 0 basic results only ... 4 all
  int speaker = 1;      // M
  int volume = 2;       // L
  int dcd_mode = 1;     // &C: 0 CD always on, 1 CD follows the carrier
  int dtr_mode = 2;     // &D: 0 ignore, 1 command mode, 2 hang up, 3 hang up and reset
  std::array<uint8_t, kRegisterCount> s = {0, 0, 43, 13, 10, 8, 2, 50, 2, 6, 14, 95, 50};
};

}  // namespace siro::emulator
