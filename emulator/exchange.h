// The exchange: the live modems of the process by number. Safe from any thread; what a found
// modem may be asked is up to the hosts' serialisation (siro_emulator.h).
#pragma once

#include <string>

namespace siro::emulator {

class Modem;

// Puts modem under number; false when another modem has it.
bool Claim(const std::string& number, Modem* modem);
// Takes modem's number back (nothing when it is not modem's).
void Release(const std::string& number, const Modem* modem);
// The modem under number, or null.
Modem* Find(const std::string& number);

}  // namespace siro::emulator
