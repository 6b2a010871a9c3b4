// Dialling, the connect result and its speeds, and the one-command functions.
#include "lowdriver/lowdriver.h"
#include "modem/modem.h"
#include "port/port.h"
#include "timing/timing.h"
#include "util/text.h"

namespace siro {
namespace {

// The bits per second the library gives each speed code.
constexpr int32_t kSpeedTable[22] = {110,    150,    300,    600,    1200,   2400,
                                     4800,   9600,   19200,  38400,  57600,  115200,
                                     14400,  28800,  115200, 115200, 115200, 115200,
                                     115200, 115200, 115200, 115200};

// A code outside the table has no configured speed: 0.
int32_t ConfiguredSpeed(const PortControlBlock* pcb) {
  int32_t code = pcb->speed_code;
  return code >= 0 && code < 22 ? kSpeedTable[code] : 0;
}

// The replies ModemConnect waits for; the no-carrier reply comes first, so that "NO CARRIER"
// is not taken for the carrier reply it ends with.
enum ConnectReply { kNoCarrier, kCarrier, kConnect, kBusy, kNoDialtone };

struct ConnectReplies {
  std::string texts[5];
  const char* table[6];

  explicit ConnectReplies(const ModemProfile* profile)
      : texts{ProfileString(profile, SIRO_MODEM_NO_CARRIER_REPLY),
              ProfileString(profile, SIRO_MODEM_CARRIER_REPLY),
              ProfileString(profile, SIRO_MODEM_CONNECT_REPLY),
              ProfileString(profile, SIRO_MODEM_BUSY_REPLY),
              ProfileString(profile, SIRO_MODEM_NO_DIALTONE_REPLY)},
        table{texts[0].c_str(), texts[1].c_str(), texts[2].c_str(),
              texts[3].c_str(), texts[4].c_str(), nullptr} {}
};

// ModemAttention, then the command; -1 when either fails.
int32_t AttentionThen(int32_t port, int32_t index) {
  if (ModemAttention(port) == -1) return -1;
  ModemProfile* profile = FindProfile(port);
  if (profile == nullptr) return -1;
  return ModemSendCommand(port, ProfileString(profile, index).c_str());
}

}  // namespace
}  // namespace siro

using siro::FindProfile;
using siro::ProfileString;
using siro::ProfileValue;

extern "C" {

SIRO_API(int32_t) Dial(int32_t port, int32_t tone, const char* number) {
  if (number == nullptr || FindProfile(port) == nullptr) return -1;
  if (ModemAttention(port) == -1) return -1;
  ModemProfile* profile = FindProfile(port);
  if (profile == nullptr) return -1;
  const int32_t pace_ticks = ProfileValue(profile, SIRO_MODEM_COMMAND_PACE);
  siro::ScopedPaceTime pace(port, pace_ticks);
  SiroDelay(port, 2 * pace_ticks);
  PutString(port, ProfileString(profile, SIRO_MODEM_COMMAND_PREFIX).c_str());
  PutString(port,
            ProfileString(profile, tone != 0 ? SIRO_MODEM_TONE_DIAL : SIRO_MODEM_PULSE_DIAL).c_str());
  PutString(port, number);
  PutString(port, ProfileString(profile, SIRO_MODEM_COMMAND_END).c_str());
  return 0;
}

SIRO_API(int32_t) ModemConnect(int32_t port) {
  PortControlBlock* pcb = siro::FindPcb(port);
  ModemProfile* profile = FindProfile(port);
  if (pcb == nullptr || profile == nullptr) return -1;
  PortExtension* ext = siro::ExtensionOf(pcb);
  ext->carrier_speed = ext->connect_speed = siro::ConfiguredSpeed(pcb);

  siro::ConnectReplies replies(profile);
  int32_t first =
      WaitForTable(port, ProfileValue(profile, SIRO_MODEM_CONNECT_TIMEOUT), "", replies.table);
  switch (first) {
    case siro::kBusy: return -4;
    case siro::kNoDialtone: return -3;
    case siro::kNoCarrier: return -5;
    case siro::kCarrier:
    case siro::kConnect: break;
    default: return -1;
  }
  char number[12];
  if (GetNumber(port, sizeof number, number) != 0) return 0;
  ext->carrier_speed = ext->connect_speed = siro::TextToInteger(number);

  // A carrier report is followed by the connect report, and the other way round on some modems.
  int32_t second =
      WaitForTable(port, ProfileValue(profile, SIRO_MODEM_REPLY_TIMEOUT), "", replies.table);
  if (second == -1) return 0;
  if (GetNumber(port, sizeof number, number) != 0) return 0;
  if (second == siro::kCarrier) {
    ext->carrier_speed = siro::TextToInteger(number);
    return 0;
  }
  if (second == siro::kConnect) {
    ext->connect_speed = siro::TextToInteger(number);
    return 0;
  }
  return -1;
}

SIRO_API(int32_t) ModemGetCarrierSpeed(int32_t port) {
  PortExtension* ext = siro::FindExtension(port);
  return ext != nullptr ? ext->carrier_speed : -1;
}

SIRO_API(int32_t) ModemGetConnectSpeed(int32_t port) {
  PortExtension* ext = siro::FindExtension(port);
  return ext != nullptr ? ext->connect_speed : -1;
}

SIRO_API(int32_t) ModemHangup(int32_t port) {
  return siro::AttentionThen(port, SIRO_MODEM_HANGUP_COMMAND);
}

SIRO_API(int32_t) ModemInit(int32_t port) {
  return siro::AttentionThen(port, SIRO_MODEM_INIT_COMMAND);
}

SIRO_API(int32_t) ModemOnline(int32_t port) {
  ModemProfile* profile = FindProfile(port);
  if (profile == nullptr) return -1;
  siro::SendPaced(port, profile, ProfileString(profile, SIRO_MODEM_ONLINE_COMMAND));
  return 0;
}

SIRO_API(int32_t) ModemOffHook(int32_t port) {
  ModemProfile* profile = FindProfile(port);
  if (profile == nullptr) return -1;
  return ModemSendCommand(port, ProfileString(profile, SIRO_MODEM_OFF_HOOK_COMMAND).c_str()) == 0
             ? 0
             : -1;
}

}  // extern "C"
