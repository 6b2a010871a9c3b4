// The Hayes command engine: send a command and wait for the positive reply, regain the modem's
// attention, read decimal numbers out of replies.
//
// Every wait runs handlers that may close the port: after each step a function looks its port up
// again, and once the port has gone (or was opened again) it ends with -1 without touching it.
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

ModemProfile* ModemPort::Profile() const {
  PortExtension* ext = opening_.Extension();
  return ext != nullptr ? ext->profile : nullptr;
}

std::optional<std::string> ModemPort::Text(int32_t index) const {
  const ModemProfile* profile = Profile();
  if (profile == nullptr) return std::nullopt;
  return ProfileString(profile, index);
}

std::optional<int32_t> ModemPort::Value(int32_t index) const {
  const ModemProfile* profile = Profile();
  if (profile == nullptr) return std::nullopt;
  return ProfileValue(profile, index);
}

bool SendPaced(const ModemPort& modem, const std::string& command) {
  const std::optional<int32_t> pace_ticks = modem.Value(SIRO_MODEM_COMMAND_PACE);
  if (!pace_ticks) return false;
  ScopedPaceTime pace(modem.opening(), *pace_ticks);
  const std::optional<std::string> prefix = modem.Text(SIRO_MODEM_COMMAND_PREFIX);
  if (!prefix || !PutAll(modem, *prefix) || !PutAll(modem, command)) return false;
  const std::optional<std::string> end = modem.Text(SIRO_MODEM_COMMAND_END);
  return end && PutAll(modem, *end);
}

bool PutAll(const ModemPort& modem, const std::string& text) {
  return PutString(modem.id(), text.c_str()) == -1 && !modem.Gone();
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
int32_t EscapeOrRecover(const ModemPort& modem) {
  const int32_t port = modem.id();
  int32_t reply;
  {
    const std::optional<int32_t> escape_pace = modem.Value(SIRO_MODEM_ESCAPE_PACE);
    if (!escape_pace) return -1;
    ScopedPaceTime pace(modem.opening(), *escape_pace);
    FlushTransmitBuffer(port);
    FlushReceiveBuffer(port);
    const std::optional<int32_t> ticks = modem.Value(SIRO_MODEM_REPLY_TIMEOUT);
    const std::optional<std::string> escape = modem.Text(SIRO_MODEM_ESCAPE_TEXT);
    const std::optional<std::string> positive = modem.Text(SIRO_MODEM_POSITIVE_REPLY);
    if (!ticks || !escape || !positive) return -1;
    reply = WaitFor(port, *ticks, escape->c_str(), positive->c_str());
  }
  if (reply == 0) return 0;
  const std::optional<std::string> recovery = modem.Text(SIRO_MODEM_RECOVERY_COMMAND);
  if (!recovery) return -1;
  return ModemSendCommand(port, recovery->c_str());
}

}  // namespace
}  // namespace siro

using siro::ModemPort;

extern "C" {

SIRO_API(int32_t) ModemSendCommand(int32_t port, const char* command) {
  const ModemPort modem(port);
  if (modem.Gone() || command == nullptr) return -1;
  // The command goes at whatever pace the port has; only a change made meanwhile is undone.
  siro::ScopedPaceTime pace(modem.opening(), GetPaceTime(port));
  for (int attempt = 0; attempt < siro::kTries; ++attempt) {
    FlushTransmitBuffer(port);
    FlushReceiveBuffer(port);
    const std::optional<std::string> prefix = modem.Text(SIRO_MODEM_COMMAND_PREFIX);
    if (!prefix) return -1;
    // A try whose prefix or command was not queued in full has failed, and its end is not sent:
    // the modem would take the bare prefix, or part of the command, for a command of its own.
    const bool queued = siro::PutAll(modem, *prefix) && siro::PutAll(modem, command);
    if (modem.Gone()) return -1;
    if (!queued) continue;
    const std::optional<int32_t> ticks = modem.Value(SIRO_MODEM_REPLY_TIMEOUT);
    const std::optional<std::string> end = modem.Text(SIRO_MODEM_COMMAND_END);
    const std::optional<std::string> positive = modem.Text(SIRO_MODEM_POSITIVE_REPLY);
    if (!ticks || !end || !positive) return -1;
    if (WaitFor(port, *ticks, end->c_str(), positive->c_str()) == 0) return 0;
    if (modem.Gone()) return -1;
  }
  return -1;
}

SIRO_API(int32_t) ModemAttention(int32_t port) {
  const ModemPort modem(port);
  if (modem.Gone()) return -1;
  siro::ScopedPaceTime pace(modem.opening(), GetPaceTime(port));
  for (int attempt = 0; attempt < siro::kTries; ++attempt) {
    const std::optional<int32_t> drop = modem.Value(SIRO_MODEM_LINE_DROP_DELAY);
    if (!drop) return -1;
    DtrOff(port);
    SiroDelay(port, *drop);
    if (modem.Gone()) return -1;
    DtrOn(port);
    SiroDelay(port, *drop);
    if (modem.Gone()) return -1;
    if (ModemSendCommand(port, "") == 0) return 0;
    if (modem.Gone()) return -1;
    if (siro::EscapeOrRecover(modem) == 0) return 0;
  }
  return -1;
}

SIRO_API(int32_t) ModemCommandState(int32_t port) {
  const ModemPort modem(port);
  if (modem.Gone()) return -1;
  siro::ScopedPaceTime pace(modem.opening(), GetPaceTime(port));
  for (int attempt = 0; attempt < siro::kTries; ++attempt) {
    if (siro::EscapeOrRecover(modem) == 0) return 0;
    if (modem.Gone()) return -1;
  }
  return -1;
}

SIRO_API(int32_t) GetNumber(int32_t port, int32_t size, char* buffer) {
  const ModemPort modem(port);
  const std::optional<int32_t> reply_ticks = modem.Value(SIRO_MODEM_REPLY_TIMEOUT);
  if (!reply_ticks || buffer == nullptr || size < 1) return -1;
  siro::ScopedTimeout timeout(modem.opening(), *reply_ticks);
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
    // The time-out ends the number; a take that failed while bytes were waiting would cut it
    // short, and a number cut short is no number.
    if (byte == -1) {
      if (BytesInReceiveBuffer(port) > 0) return -1;
      break;
    }
  }
  buffer[stored] = '\0';
  // GetByte gives -1 also when the port has gone under it.
  return modem.Gone() ? -1 : 0;
}

}  // extern "C"
