// The Hayes command engine: send a command and wait for the positive reply, regain the modem's
// attention, read decimal numbers out of replies.
#include "modem/modem.h"
#include "port/port.h"
#include "timing/timing.h"
#include "util/text.h"

namespace siro {

ModemProfile* FindProfile(int32_t port) {
  PortExtension* ext = FindExtension(port);
  return ext != nullptr ? ext->profile : nullptr;
}

std::string ProfileString(const ModemProfile* profile, int32_t index) {
  const ProfileText& field = kProfileTexts[index];
  const char* text = reinterpret_cast<const char*>(profile) + field.offset;
  size_t length = 0;
  while (length < field.size && text[length] != '\0') ++length;
  return std::string(text, length);
}

void SendPaced(int32_t port, const ModemProfile* profile, const std::string& command) {
  ScopedPaceTime pace(port, ProfileValue(profile, SIRO_MODEM_COMMAND_PACE));
  PutString(port, ProfileString(profile, SIRO_MODEM_COMMAND_PREFIX).c_str());
  PutString(port, command.c_str());
  PutString(port, ProfileString(profile, SIRO_MODEM_COMMAND_END).c_str());
}

std::string Decimal(int32_t value) {
  char text[12];
  IntegerToText(value > 0 ? static_cast<uint32_t>(value) : 0u, text, 10);
  return text;
}

namespace {

constexpr int kTries = 3;

// Escape to command mode at the escape pace and wait for the positive reply; else send the
// recovery command. 0 when the modem answered either.
int32_t EscapeOrRecover(int32_t port, const ModemProfile* profile) {
  int32_t reply;
  {
    ScopedPaceTime pace(port, ProfileValue(profile, SIRO_MODEM_ESCAPE_PACE));
    FlushTransmitBuffer(port);
    FlushReceiveBuffer(port);
    reply = WaitFor(port, ProfileValue(profile, SIRO_MODEM_REPLY_TIMEOUT),
                    ProfileString(profile, SIRO_MODEM_ESCAPE_TEXT).c_str(),
                    ProfileString(profile, SIRO_MODEM_POSITIVE_REPLY).c_str());
  }
  if (reply == 0) return 0;
  return ModemSendCommand(port, ProfileString(profile, SIRO_MODEM_RECOVERY_COMMAND).c_str());
}

}  // namespace
}  // namespace siro

using siro::FindProfile;
using siro::ProfileString;
using siro::ProfileValue;

extern "C" {

SIRO_API(int32_t) ModemSendCommand(int32_t port, const char* command) {
  ModemProfile* profile = FindProfile(port);
  if (profile == nullptr || command == nullptr) return -1;
  // The command goes at whatever pace the port has; only a change made meanwhile is undone.
  siro::ScopedPaceTime pace(port, GetPaceTime(port));
  for (int attempt = 0; attempt < siro::kTries; ++attempt) {
    FlushTransmitBuffer(port);
    FlushReceiveBuffer(port);
    PutString(port, ProfileString(profile, SIRO_MODEM_COMMAND_PREFIX).c_str());
    PutString(port, command);
    if (WaitFor(port, ProfileValue(profile, SIRO_MODEM_REPLY_TIMEOUT),
                ProfileString(profile, SIRO_MODEM_COMMAND_END).c_str(),
                ProfileString(profile, SIRO_MODEM_POSITIVE_REPLY).c_str()) == 0)
      return 0;
  }
  return -1;
}

SIRO_API(int32_t) ModemAttention(int32_t port) {
  ModemProfile* profile = FindProfile(port);
  if (profile == nullptr) return -1;
  siro::ScopedPaceTime pace(port, GetPaceTime(port));
  for (int attempt = 0; attempt < siro::kTries; ++attempt) {
    const int32_t drop = ProfileValue(profile, SIRO_MODEM_LINE_DROP_DELAY);
    DtrOff(port);
    SiroDelay(port, drop);
    DtrOn(port);
    SiroDelay(port, drop);
    if (ModemSendCommand(port, "") == 0) return 0;
    if (siro::EscapeOrRecover(port, profile) == 0) return 0;
  }
  return -1;
}

SIRO_API(int32_t) ModemCommandState(int32_t port) {
  ModemProfile* profile = FindProfile(port);
  if (profile == nullptr) return -1;
  siro::ScopedPaceTime pace(port, GetPaceTime(port));
  for (int attempt = 0; attempt < siro::kTries; ++attempt) {
    if (siro::EscapeOrRecover(port, profile) == 0) return 0;
  }
  return -1;
}

SIRO_API(int32_t) GetNumber(int32_t port, int32_t size, char* buffer) {
  ModemProfile* profile = FindProfile(port);
  if (profile == nullptr || buffer == nullptr || size < 1) return -1;
  siro::ScopedTimeout timeout(port, ProfileValue(profile, SIRO_MODEM_REPLY_TIMEOUT));
  auto is_digit = [](int32_t byte) { return byte >= '0' && byte <= '9'; };
  int32_t byte;
  do {
    byte = GetByte(port);
    if (byte == -1) return -1;
  } while (!is_digit(byte));
  int32_t stored = 0;
  while (stored < size - 1 && is_digit(byte)) {
    buffer[stored++] = static_cast<char>(byte);
    byte = GetByte(port);
    if (byte == -1) break;
  }
  buffer[stored] = '\0';
  return 0;
}

}  // extern "C"
