// Extended-syntax commands: '+' and a name, then nothing (an action), '=' and values (a
// setting), '?' (a reading) or "=?" (a test of what the command takes), each ended by ';' or by
// the end of the line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "emulator/settings.h"

namespace siro::emulator {

// What the modem says it is (I, +GMI, +GMM, +GMR).
inline constexpr char kManufacturer[] = "siro";
inline constexpr char kModel[] = "Hayes modem emulator";
std::string_view Revision();

// Runs the extended command at line[*i], its '+', and reads past it and the ';' after it. What
// it reports is added to *info, framed under *settings; serial is the modem's serial number
// (+GSN). False for a name this modem does not know, a form the command does not take, a value
// out of its range or a malformed command: then nothing has changed and *i is left anywhere.
bool RunExtended(std::string_view line, size_t* i, Settings* settings, std::string_view serial,
                 std::string* info);

}  // namespace siro::emulator
