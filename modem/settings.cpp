// S-registers, speaker and volume. None of these regains the modem's attention: the modem must be
// in command mode already.
#include "modem/modem.h"
#include "port/port.h"
#include "util/text.h"

using siro::FindProfile;
using siro::ProfileString;

namespace {

constexpr int kTries = 3;

// Sends the profile text at index when choice selects one of indices; -1 otherwise.
int32_t SendChoice(int32_t port, int32_t choice, std::initializer_list<int32_t> indices) {
  ModemProfile* profile = FindProfile(port);
  if (profile == nullptr || choice < 0 || choice >= static_cast<int32_t>(indices.size()))
    return -1;
  int32_t index = *(indices.begin() + choice);
  return ModemSendCommand(port, ProfileString(profile, index).c_str()) == 0 ? 0 : -1;
}

}  // namespace

extern "C" {

// The modem echoes the query, so the first number of the reply is the register's own number and
// the second its value. A first number that is not the register's is a reply to something else
// (the rest of an earlier try's reply that came after the flush): the try has failed.
SIRO_API(int32_t) ModemGetSRegister(int32_t port, int32_t reg) {
  const siro::ModemPort modem(port);
  if (modem.Gone() || reg < 0) return -1;
  std::string query = "S";
  query += siro::Decimal(reg);
  query += '?';
  for (int attempt = 0; attempt < kTries; ++attempt) {
    FlushTransmitBuffer(port);
    FlushReceiveBuffer(port);
    if (!siro::SendPaced(modem, query)) return -1;
    char number[5];
    if (GetNumber(port, sizeof number, number) != 0 || siro::TextToInteger(number) != reg ||
        GetNumber(port, sizeof number, number) != 0) {
      if (modem.Gone()) return -1;
      continue;
    }
    int32_t value = siro::TextToInteger(number);
    const std::optional<int32_t> ticks = modem.Value(SIRO_MODEM_REPLY_TIMEOUT);
    const std::optional<std::string> positive = modem.Text(SIRO_MODEM_POSITIVE_REPLY);
    if (!ticks || !positive) return -1;
    if (WaitFor(port, *ticks, "", positive->c_str()) == 0) return value;
    if (modem.Gone()) return -1;
  }
  return -1;
}

SIRO_API(int32_t) ModemSetSRegister(int32_t port, int32_t reg, int32_t value) {
  if (FindProfile(port) == nullptr || reg < 0 || value < 0) return -1;
  std::string command = "S";
  command += siro::Decimal(reg);
  command += '=';
  command += siro::Decimal(value);
  return ModemSendCommand(port, command.c_str()) == 0 ? 0 : -1;
}

SIRO_API(int32_t) ModemSpeaker(int32_t port, int32_t on) {
  return SendChoice(port, on, {SIRO_MODEM_SPEAKER_OFF, SIRO_MODEM_SPEAKER_ON});
}

SIRO_API(int32_t) ModemVolume(int32_t port, int32_t level) {
  return SendChoice(port, level,
                    {SIRO_MODEM_VOLUME_LOW, SIRO_MODEM_VOLUME_MEDIUM, SIRO_MODEM_VOLUME_HIGH});
}

}  // extern "C"
