// Answering calls: auto-answer after a number of rings, counting rings and answering, answering
// at once, and ring detection.
#include "lowdriver/lowdriver.h"
#include "modem/modem.h"
#include "port/port.h"

using siro::FindProfile;
using siro::ProfileString;
using siro::ProfileValue;

namespace {

// Empties the receive buffer and waits until a byte arrives, asking poll on every pass. 0 when a
// byte is there; the poll function's result when it ended the wait; -1 when the port closed.
int32_t Idle(int32_t port, SiroPollFunction poll) {
  FlushReceiveBuffer(port);
  for (;;) {
    int32_t waiting = BytesInReceiveBuffer(port);
    if (waiting < 0) return -1;
    if (waiting >= 1) return 0;
    if (poll != nullptr) {
      if (int32_t result = poll(port)) return result;
    }
    SiroDelay(port, 1);
  }
}

// Waits for rings ring replies, each within the profile's ring time-out.
bool CountRings(int32_t port, const ModemProfile* profile, int32_t rings, int32_t ticks) {
  const std::string ring = ProfileString(profile, SIRO_MODEM_RING_REPLY);
  for (int32_t k = 0; k < rings; ++k) {
    if (WaitFor(port, ticks, "", ring.c_str()) != 0) return false;
  }
  return true;
}

}  // namespace

extern "C" {

SIRO_API(int32_t) ModemAnswerMode(int32_t port, int32_t rings) {
  if (ModemAttention(port) == -1) return -1;
  ModemProfile* profile = FindProfile(port);
  if (profile == nullptr) return -1;
  std::string command = ProfileString(profile, SIRO_MODEM_AUTO_ANSWER_COMMAND);
  command += siro::Decimal(rings);
  return ModemSendCommand(port, command.c_str());
}

SIRO_API(int32_t)
ModemWaitForCall(int32_t port, int32_t rings, int32_t mode, SiroPollFunction poll) {
  if (FindProfile(port) == nullptr || (mode != 0 && mode != 1)) return -1;
  if (mode == 0 && ModemAnswerMode(port, rings) == -1) return -1;
  for (;;) {
    if (int32_t idle = Idle(port, poll)) return idle;
    ModemProfile* profile = FindProfile(port);
    if (profile == nullptr) return -1;
    if (mode == 1) {
      if (!CountRings(port, profile, rings, ProfileValue(profile, SIRO_MODEM_RING_TIMEOUT)))
        continue;
      siro::SendPaced(port, profile, ProfileString(profile, SIRO_MODEM_ANSWER_COMMAND));
    }
    if (ModemConnect(port) == 0) return 0;
  }
}

SIRO_API(int32_t) ModemForceAnswer(int32_t port) {
  ModemProfile* profile = FindProfile(port);
  if (profile == nullptr) return -1;
  siro::SendPaced(port, profile, ProfileString(profile, SIRO_MODEM_ANSWER_COMMAND));
  return ModemConnect(port);
}

SIRO_API(int32_t) ModemWaitForRing(int32_t port, int32_t rings, int32_t ticks) {
  ModemProfile* profile = FindProfile(port);
  if (profile == nullptr) return -1;
  return CountRings(port, profile, rings, ticks) ? 0 : -1;
}

SIRO_API(int32_t) IsRing(int32_t port) {
  PortExtension* ext = siro::FindExtension(port);
  if (ext == nullptr) return 0;
  if ((siro::Flags(ext) & SIRO_FLAG_RING) != 0 && siro::TestAndClearFlag(ext, SIRO_FLAG_RING))
    return 1;
  if (ext->profile == nullptr) return 0;
  const std::string ring = ProfileString(ext->profile, SIRO_MODEM_RING_REPLY);
  if (WaitForPeek(port, 0, "", ring.c_str()) != 0) return 0;
  WaitFor(port, 0, "", ring.c_str());
  return 1;
}

}  // extern "C"
