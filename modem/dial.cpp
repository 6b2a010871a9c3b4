// Dialling, the connect result and its speeds, and the one-command functions.
#include <algorithm>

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
// is not taken for the carrier reply it ends with. Besides the profile's connect reply set, the
// modem's word that the far end never picked up ("NO ANSWER", which the profile has no field for)
// and its error reply (a dial string it refused) end the wait at once as no-carrier replies: both
// say that no call came up, and a caller that tests for the no-carrier result redials or gives up
// on them as it should. An error reply that the application emptied is left out.
enum ConnectReply { kNoCarrier, kCarrier, kConnect, kBusy, kNoDialtone, kNoAnswer, kError };

constexpr char kNoAnswerReply[] = "NO ANSWER";

struct ConnectReplies {
  std::string texts[7];
  const char* table[8];

  explicit ConnectReplies(const ModemProfile* profile)
      : texts{ProfileString(profile, SIRO_MODEM_NO_CARRIER_REPLY),
              ProfileString(profile, SIRO_MODEM_CARRIER_REPLY),
              ProfileString(profile, SIRO_MODEM_CONNECT_REPLY),
              ProfileString(profile, SIRO_MODEM_BUSY_REPLY),
              ProfileString(profile, SIRO_MODEM_NO_DIALTONE_REPLY),
              kNoAnswerReply,
              ProfileString(profile, SIRO_MODEM_ERROR_REPLY)},
        table{texts[0].c_str(), texts[1].c_str(), texts[2].c_str(), texts[3].c_str(),
              texts[4].c_str(), texts[5].c_str(), nullptr,          nullptr} {
    if (!texts[kError].empty()) table[kError] = texts[kError].c_str();
  }
};

constexpr int32_t kNoSpeed = -1;
constexpr int32_t kPortGone = -2;

// Reads the rest of a carrier or connect reply line, after the reply's text: spaces, the speed's
// digits, and whatever else the line holds ("/ARQ/V42BIS"), all taken, up to and including the
// line's end (CR, LF, or CR LF). Nothing after the end is read: those are the connection's first
// bytes, and belong to the application. Each byte is awaited for the reply time-out, and a line
// cut short by it ends there. The speed; kNoSpeed when the line holds no number, or one that does
// not fit in 31 bits; kPortGone when the port has gone.
int32_t ReadSpeed(const ModemPort& modem) {
  const int32_t port = modem.id();
  const std::optional<int32_t> reply_ticks = modem.Value(SIRO_MODEM_REPLY_TIMEOUT);
  if (!reply_ticks) return kPortGone;
  ScopedTimeout timeout(modem.opening(), *reply_ticks);
  constexpr int64_t kTooLarge = int64_t{INT32_MAX} + 1;
  int64_t speed = kNoSpeed;
  bool in_rest = false;  // past the number, or past what could have begun one
  for (;;) {
    const int32_t byte = GetByte(port);
    if (byte == -1 || byte == '\n') break;
    if (byte == '\r') {
      // The line feed of this line's end, when one follows; any other byte stays where it is.
      if (PeekChar(port) == '\n') GetByte(port);
      break;
    }
    if (in_rest) continue;
    if (byte >= '0' && byte <= '9') {
      speed = std::min(std::max<int64_t>(speed, 0) * 10 + (byte - '0'), kTooLarge);
    } else if (byte != ' ' || speed != kNoSpeed) {
      in_rest = true;
    }
  }
  if (modem.Gone()) return kPortGone;
  return speed < kTooLarge ? static_cast<int32_t>(speed) : kNoSpeed;
}

// ModemAttention, then the command; -1 when either fails.
int32_t AttentionThen(int32_t port, int32_t index) {
  const ModemPort modem(port);
  if (modem.Gone() || ModemAttention(port) == -1) return -1;
  const std::optional<std::string> command = modem.Text(index);
  if (!command) return -1;
  return ModemSendCommand(port, command->c_str());
}

}  // namespace
}  // namespace siro

using siro::ModemPort;

extern "C" {

SIRO_API(int32_t) Dial(int32_t port, int32_t tone, const char* number) {
  const ModemPort modem(port);
  if (number == nullptr || modem.Gone()) return -1;
  if (ModemAttention(port) == -1) return -1;
  const std::optional<int32_t> pace_ticks = modem.Value(SIRO_MODEM_COMMAND_PACE);
  if (!pace_ticks) return -1;
  siro::ScopedPaceTime pace(modem.opening(), *pace_ticks);
  SiroDelay(port, static_cast<int32_t>(
                      std::clamp<int64_t>(2 * int64_t{*pace_ticks}, INT32_MIN, INT32_MAX)));
  // The dial command was sent only when every part of it was queued in full; after a part that
  // was not, nothing more is sent (the modem would dial what it got).
  for (int32_t index :
       {SIRO_MODEM_COMMAND_PREFIX, tone != 0 ? SIRO_MODEM_TONE_DIAL : SIRO_MODEM_PULSE_DIAL}) {
    const std::optional<std::string> text = modem.Text(index);
    if (!text || !siro::PutAll(modem, *text)) return -1;
  }
  if (!siro::PutAll(modem, number)) return -1;
  const std::optional<std::string> end = modem.Text(SIRO_MODEM_COMMAND_END);
  return end && siro::PutAll(modem, *end) ? 0 : -1;
}

// The first carrier or connect reply ends the wait for the connection, except that a carrier
// report is followed by the connect report (with intermediate reports, such as "PROTOCOL: LAP-M",
// between them), for which the layer waits the reply time-out more. Once the connect reply's line
// has ended, nothing more is read: what follows is the connection's data.
SIRO_API(int32_t) ModemConnect(int32_t port) {
  const ModemPort modem(port);
  PortControlBlock* pcb = modem.opening().Pcb();
  const ModemProfile* profile = modem.Profile();
  if (pcb == nullptr || profile == nullptr) return -1;
  PortExtension* ext = siro::ExtensionOf(pcb);
  ext->carrier_speed = ext->connect_speed = siro::ConfiguredSpeed(pcb);
  const siro::ConnectReplies replies(profile);

  bool carrier = false;
  std::optional<int32_t> ticks = modem.Value(SIRO_MODEM_CONNECT_TIMEOUT);
  for (;;) {
    const int32_t reply = WaitForTable(port, *ticks, "", replies.table);
    if (modem.Gone()) return -1;
    switch (reply) {
      case siro::kBusy: return -4;
      case siro::kNoDialtone: return -3;
      case siro::kNoCarrier:
      case siro::kNoAnswer:
      case siro::kError: return -5;
      case siro::kCarrier:
      case siro::kConnect: break;
      default: return carrier ? 0 : -1;  // after a carrier report the line is up all the same
    }
    const int32_t speed = siro::ReadSpeed(modem);
    ext = modem.opening().Extension();
    if (speed == siro::kPortGone || ext == nullptr) return -1;
    if (reply == siro::kConnect) {
      if (speed >= 0) {
        ext->connect_speed = speed;
        if (!carrier) ext->carrier_speed = speed;
      }
      return 0;
    }
    carrier = true;
    if (speed >= 0) ext->carrier_speed = ext->connect_speed = speed;
    ticks = modem.Value(SIRO_MODEM_REPLY_TIMEOUT);
    if (!ticks) return -1;
  }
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
  const ModemPort modem(port);
  const std::optional<std::string> online = modem.Text(SIRO_MODEM_ONLINE_COMMAND);
  if (!online) return -1;
  return siro::SendPaced(modem, *online) ? 0 : -1;
}

SIRO_API(int32_t) ModemOffHook(int32_t port) {
  const std::optional<std::string> off_hook = ModemPort(port).Text(SIRO_MODEM_OFF_HOOK_COMMAND);
  if (!off_hook) return -1;
  return ModemSendCommand(port, off_hook->c_str()) == 0 ? 0 : -1;
}

}  // extern "C"
