// Result codes and information text as the DTE sees them: verbose words or numbers, framed by
// the CR and LF characters of S3 and S4.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "emulator/settings.h"

namespace siro::emulator {

enum class Result {
  kOk,
  kConnect,
  kRing,
  kNoCarrier,
  kError,
  kNoDialtone,
  kBusy,
  kNoAnswer,
  kCarrier
};

// A result under settings; speed follows CONNECT and CARRIER when above 0. Empty in quiet mode
// and for what the result set (X) does not report.
std::string FormatResult(const Settings& settings, Result result, int32_t speed = 0);

// Information text (a register's value, the identity), framed; shown in quiet mode too.
std::string FormatInfo(const Settings& settings, std::string_view text);

}  // namespace siro::emulator
