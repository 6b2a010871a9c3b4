// What the driver makes of the configuration record's values, and where devices come from.
#pragma once

#include <cstdint>
#include <string>

#include "siro_records.h"

namespace sirolo {

inline constexpr uint8_t kDefaultXon = 0x11;
inline constexpr uint8_t kDefaultXoff = 0x13;
// Counts are signed 32-bit values, so no buffer may hold more.
inline constexpr uint32_t kMaxBufferSize = 0x7FFFFFFF;

// Bits per second of a speed code, or -1 for a code the driver does not define.
int32_t BitRate(int32_t speed_code);

// 0 when every value of config is one the driver defines, else SIROLO_E_CONFIG.
int32_t CheckSettings(const PortControlBlock& config);

// A rate set beyond the speed codes (SiroloSetBitRate), which the line runs at instead of its
// speed code's: 0 for none. It rides in four of the configuration's driver-owned bytes, so that
// every copy of the configuration (the one a backend's Apply gets, the record the library reads
// and hands back) carries it; the driver alone writes it, and a record handed to
// LowSetPortConfig changes it only by bringing another speed code, which ends it.
int32_t CustomBitRate(const PortControlBlock& config);
void SetCustomBitRate(PortControlBlock* config, int32_t rate);

// Line settings in plain terms, for the backends.
struct LineFormat {
  int32_t bit_rate;  // the custom rate where one is set, else the speed code's
  int data_bits;     // 5 to 8
  int parity;        // 0 none, 1 odd, 2 even, 3 mark, 4 space
  int stop_bits;     // 1 or 2
  bool rts_cts;
  bool xon_xoff;
  uint8_t xon;
  uint8_t xoff;
};
LineFormat FormatOf(const PortControlBlock& config);

// Where receive flow control holds the far end and lets it go, in free bytes of the receive
// ring: held once free < stop_below, let go once free > resume_above. The first threshold stops,
// the larger of the two resumes, and neither lies beyond what a ring of the configured size can
// show, so the two never hold at once (thresholds out of order or out of range would otherwise
// have the line flip at every look).
struct FlowThresholds {
  uint32_t stop_below;
  uint32_t resume_above;
};
FlowThresholds FlowThresholdsOf(const PortControlBlock& config);

// The device name an index resolves to now: its mapping, else SIROLO_DEVICE<index> from the
// environment, else the platform's conventional name.
std::string ResolveDevice(uint8_t device_index);

}  // namespace sirolo
