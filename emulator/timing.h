// How long a modem takes over what it does, before the process-wide time scale is applied.
//
// The figures are those of an ordinary 1990s modem on a telephone line; the S-registers that
// hold times (S6, S7, S8, S10, S11, S12) are read where they are used.
#pragma once

#include <cstdint>

namespace siro::emulator {

inline constexpr int64_t kMillisecond = 1000;
inline constexpr int64_t kSecond = 1000 * kMillisecond;

// From the CR that ends a command line to the first byte of its result.
inline constexpr int64_t kResultDelay = 50 * kMillisecond;
// Off hook until the dial tone is heard.
inline constexpr int64_t kDialToneDelay = 1 * kSecond;
// Pulse dialling: each pulse of a digit, and the pause between digits.
inline constexpr int64_t kPulse = 100 * kMillisecond;
inline constexpr int64_t kPulseGap = 700 * kMillisecond;
// From the last digit until the busy tone is recognised.
inline constexpr int64_t kBusyDetect = 2 * kSecond;
// From the last digit until a far end of the phone book answers (one ring).
inline constexpr int64_t kFarAnswer = 2 * kSecond;
// From answering until both modems have trained and report the connection.
inline constexpr int64_t kHandshake = 3 * kSecond;
// From the carrier report until the connection report (error control being agreed).
inline constexpr int64_t kProtocolDelay = 200 * kMillisecond;
// From the last digit until the called modem's first ring, and from one ring to the next.
inline constexpr int64_t kFirstRing = 1 * kSecond;
inline constexpr int64_t kRingPeriod = 6 * kSecond;
// S1 counts rings back to 0 after this long without one.
inline constexpr int64_t kRingMemory = 8 * kSecond;
// From a byte leaving one modem until it reaches the other, on top of its time on the wire.
inline constexpr int64_t kLinkDelay = 20 * kMillisecond;

// The process-wide factor on all of the above (siro_emulator.h).
double TimeScale();
bool SetTimeScale(double scale);

// us microseconds of modem time as microseconds of the host's clock, now.
int64_t Scaled(int64_t us);

// Microseconds per character, ten bits, at bit_rate; 0 for a rate of 0 or less.
int64_t CharTime(int32_t bit_rate);

}  // namespace siro::emulator
