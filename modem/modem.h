// The modem layer's view of a port's profile, shared by its command, dialling, answering and
// settings functions. Every text and delay they use is read from the profile when needed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "port/port.h"
#include "siro.h"

namespace siro {

// The profile of an open port; null when the port is not open or has no profile.
ModemProfile* FindProfile(int32_t port);

// A profile text, read up to its zero or the end of its field, whichever comes first, so that a
// field an application overwrote without a zero is never read past.
std::string ProfileString(const ModemProfile* profile, int32_t index);
inline int32_t ProfileValue(const ModemProfile* profile, int32_t index) {
  return profile->delays[index];
}

// A modem function's hold on its port: the opening it began on. Its texts and delays are read from
// the profile afresh at each use, and none once the port has gone (closed, or closed and opened
// again by a handler run inside one of the function's waits), so that the function then ends with
// its failure value instead of going on with another opening.
class ModemPort {
 public:
  explicit ModemPort(int32_t port) : opening_(port) {}

  int32_t id() const { return opening_.port(); }
  const Opening& opening() const { return opening_; }
  // The profile while the port is still open as the opening the call began on; else null.
  ModemProfile* Profile() const;
  bool Gone() const { return Profile() == nullptr; }
  std::optional<std::string> Text(int32_t index) const;
  std::optional<int32_t> Value(int32_t index) const;

 private:
  Opening opening_;
};

// Sends prefix, command and end at the profile's command pace, pace time restored afterwards.
// False when a part could not be queued in full (what follows it is not sent: the modem would take
// a partial command for a command of its own) or the port has gone meanwhile.
bool SendPaced(const ModemPort& modem, const std::string& command);
// PutString of text: true when all of it was queued and the port is still there.
bool PutAll(const ModemPort& modem, const std::string& text);

// Decimal text of a value of 0 or more (negative values count as 0).
std::string Decimal(int32_t value);

}  // namespace siro
