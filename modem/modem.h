// The modem layer's view of a port's profile, shared by its command, dialling, answering and
// settings functions. Every text and delay they use is read from the profile when needed.
#pragma once

#include <cstdint>
#include <string>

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

// Sends prefix, command and end at the given pace, pace time restored afterwards.
void SendPaced(int32_t port, const ModemProfile* profile, const std::string& command);

// Decimal text of a value of 0 or more (negative values count as 0).
std::string Decimal(int32_t value);

}  // namespace siro
