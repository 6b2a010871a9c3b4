// Placing a call: ModemInit when asked, Dial, ModemConnect, and what the modem said meanwhile,
// seen through the port's data-stream function (every byte the modem layer takes passes it).
#include "examples/xmodem/call.h"

#include "siro.h"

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

}  // namespace

std::string Call::Describe() const {
  switch (result) {
    case 0:
      return "CONNECT " + std::to_string(connect_speed) + " (carrier " +
             std::to_string(carrier_speed) + ")";
    case SIRO_CONNECT_NO_DIALTONE:
      return said.empty() ? "NO DIALTONE" : said;
    case SIRO_CONNECT_BUSY:
      return said.empty() ? "BUSY" : said;
    case SIRO_CONNECT_NO_CARRIER:
      return said.empty() ? "NO CARRIER" : said;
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
