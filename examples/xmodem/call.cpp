// Placing a call: ModemInit when asked, Dial, ModemConnect, and what the modem said meanwhile,
// seen through the port's data-stream function (every byte the modem layer takes passes it).
#include "examples/xmodem/call.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <string>

#include "examples/xmodem/printable.h"
#include "siro.h"
#include "sirolo.h"

namespace xmodem::program {
namespace {

// What the modem layer took from the port while ModemConnect ran, on this thread.
thread_local std::string* g_heard = nullptr;

int32_t SIRO_CALL Heard(int32_t, int32_t count, unsigned char* bytes) {
  if (g_heard != nullptr && count > 0 && g_heard->size() < 4096)
    g_heard->append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
  return 0;
}

// The last line of text that holds anything but spaces.
std::string LastLine(const std::string& text) {
  size_t end = text.size();
  while (end > 0) {
    size_t start = text.find_last_of("\r\n", end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = text.substr(start, end - start);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    while (!line.empty() && line.front() == ' ') line.erase(0, 1);
    if (!line.empty()) return line;
    if (start == 0) break;
    end = start - 1;
  }
  return {};
}

// A modem gives up on a call by itself after S7 seconds without a carrier, counted by most from
// the end of dialling: NO ANSWER, NO CARRIER. The wait for the connection is that, the dialling
// and a margin, so that the modem's own answer ends it rather than a time-out of ours. The
// dialling is reckoned generously: the dial tone (S6, 2 s by default) and a reply's way back in
// the margin, a tone digit 0.5 s (S11 up to 250 ms of tone and as much of pause), a pulse digit
// 1.7 s (ten pulses of 100 ms and the pause after them), a comma S8 seconds, a wait for a
// second dial tone (W) 5 s.
constexpr int32_t kCarrierWaitRegister = 7;
constexpr int32_t kCommaRegister = 8;
constexpr int32_t kMarginMs = 10000;

int32_t DiallingMs(const std::string& number, bool pulse, int32_t comma_s) {
  int64_t ms = 0;
  for (char c : number) {
    if (c == 'T' || c == 't') {
      pulse = false;
    } else if (c == 'P' || c == 'p') {
      pulse = true;
    } else if ((c >= '0' && c <= '9') || c == '*' || c == '#') {
      ms += pulse ? 1700 : 500;
    } else if (c == ',') {
      ms += int64_t{comma_s} * 1000;
    } else if (c == 'W' || c == 'w') {
      ms += 5000;
    }
  }
  return static_cast<int32_t>(std::min<int64_t>(ms, 3'600'000));
}

// ModemConnect's wait, in ticks, long enough for the modem's own answer to number; nothing when
// the modem does not say what S7 holds (it does not answer in command mode, or does not echo).
std::optional<int32_t> ConnectTicksFor(int32_t port, const std::string& number, bool pulse) {
  if (ModemSendCommand(port, "") != 0) return std::nullopt;
  const int32_t carrier_s = ModemGetSRegister(port, kCarrierWaitRegister);
  if (carrier_s < 0) return std::nullopt;
  int32_t comma_s = 2;
  if (number.find(',') != std::string::npos) {
    const int32_t s8 = ModemGetSRegister(port, kCommaRegister);
    if (s8 >= 0) comma_s = s8;
  }
  const int64_t ms = int64_t{carrier_s} * 1000 + DiallingMs(number, pulse, comma_s) + kMarginMs;
  const int32_t tick = std::max(1, LowGetTimerResolution());
  return static_cast<int32_t>(std::min<int64_t>((ms + tick - 1) / tick, INT32_MAX));
}

}  // namespace

std::string Call::Describe() const {
  switch (result) {
    case 0:
      return "CONNECT " + std::to_string(connect_speed) + " (carrier " +
             std::to_string(carrier_speed) + ")";
    case SIRO_CONNECT_NO_DIALTONE:
      return said.empty() ? "NO DIALTONE" : Printable(said);
    case SIRO_CONNECT_BUSY:
      return said.empty() ? "BUSY" : Printable(said);
    case SIRO_CONNECT_NO_CARRIER:
      return said.empty() ? "NO CARRIER" : Printable(said);
    case kInitTooLong:
      return "the init command is too long";
    case kNoInit:
      return "no reply from the modem to the init command";
    case kNoDial:
      return "no reply from the modem to AT";
    default:
      return "no connection in time";
  }
}

Call PlaceCall(int32_t port, const std::string& number, const CallOptions& options) {
  Call call;
  if (options.connect_ticks)
    ModemModifyValue(port, SIRO_MODEM_CONNECT_TIMEOUT, *options.connect_ticks);
  // Dial brings the modem to attention itself; an init command costs one more attention.
  if (!options.init.empty()) {
    if (ModemModifyString(port, SIRO_MODEM_INIT_COMMAND, options.init.c_str()) != 0) {
      call.result = Call::kInitTooLong;
      return call;
    }
    if (ModemInit(port) != 0) {
      call.result = Call::kNoInit;
      return call;
    }
  }
  // Read after the init command, which may set S7.
  if (!options.connect_ticks) {
    const std::optional<int32_t> ticks = ConnectTicksFor(port, number, options.pulse);
    if (ticks && *ticks > ModemGetValue(port, SIRO_MODEM_CONNECT_TIMEOUT))
      ModemModifyValue(port, SIRO_MODEM_CONNECT_TIMEOUT, *ticks);
  }
  if (Dial(port, options.pulse ? SIRO_DIAL_PULSE : SIRO_DIAL_TONE, number.c_str()) != 0) {
    call.result = Call::kNoDial;
    return call;
  }
  std::string heard;
  g_heard = &heard;
  SetDataStreamFunction(port, &Heard);
  call.result = ModemConnect(port);
  SetDataStreamFunction(port, nullptr);
  g_heard = nullptr;
  call.said = LastLine(heard);
  call.carrier_speed = ModemGetCarrierSpeed(port);
  call.connect_speed = ModemGetConnectSpeed(port);
  return call;
}

}  // namespace xmodem::program
