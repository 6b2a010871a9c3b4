// A call placed on an open port before a program uses the line: the siro tool's dial, term
// --dial, send --dial and recv --dial, and the XMODEM programs' --dial, all on the library's
// modem layer. The call ends when the program closes the port with the hang-up bit set (DTR
// drops, which hangs up a modem set to AT&D2, as most are by default).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace xmodem::program {

struct CallOptions {
  bool pulse = false;                    // ATDP instead of ATDT
  std::string init;                      // a command to send first (AT prepended), when not empty
  // ModemConnect's wait. Else long enough for the modem's own answer: the time it waits for a
  // carrier (S7, read from it), the dialling and a margin; the profile's (29.7 s) at least.
  std::optional<int32_t> connect_ticks;
};

struct Call {
  // ModemConnect's result (0 connected, SIRO_CONNECT_*, -1 nothing in time), or one of these:
  static constexpr int32_t kInitTooLong = -100;  // the init command does not fit the profile
  static constexpr int32_t kNoInit = -101;       // the modem did not confirm the init command
  static constexpr int32_t kNoDial = -102;       // the modem did not answer before dialling
  int32_t result = -1;
  // The modem's own words for the result, its last line ("NO ANSWER", "CONNECT 57600/ARQ"),
  // empty when it said nothing.
  std::string said;
  int32_t carrier_speed = 0;
  int32_t connect_speed = 0;

  bool connected() const { return result == 0; }
  // The modem answered, with a refusal: BUSY, NO DIALTONE, NO CARRIER, NO ANSWER, ERROR.
  bool refused() const { return result <= -3 && result >= -5; }
  // What a person is told: "CONNECT 57600 (carrier 26400)", the modem's refusal, or why nothing
  // came.
  std::string Describe() const;
};

// Dials number on port and waits for the connection.
Call PlaceCall(int32_t port, const std::string& number, const CallOptions& options);

}  // namespace xmodem::program
