// Result texts and codes. The numbers are those of the common extended result set: 0 to 8 for
// the basic results, a number per speed for CONNECT and CARRIER.
#include "emulator/results.h"

#include <optional>
#include <utility>

namespace siro::emulator {
namespace {

struct SpeedCode {
  int32_t speed;
  int code;
};

constexpr SpeedCode kConnectCodes[] = {{1200, 5},   {2400, 10},  {4800, 11},  {9600, 12},
                                       {7200, 13},  {12000, 14}, {14400, 15}, {19200, 16},
                                       {38400, 17}, {57600, 18}, {115200, 19}};
constexpr SpeedCode kCarrierCodes[] = {{300, 40},   {1200, 46},  {2400, 47},  {4800, 48},
                                       {7200, 49},  {9600, 50},  {12000, 51}, {14400, 52},
                                       {16800, 53}, {19200, 54}, {21600, 55}, {24000, 56},
                                       {26400, 57}, {28800, 58}, {31200, 59}, {33600, 60}};

template <size_t N>
int CodeOf(const SpeedCode (&table)[N], int32_t speed) {
  for (const SpeedCode& entry : table) {
    if (entry.speed == speed) return entry.code;
  }
  return -1;
}

// What the result set of X reports in place of result, or nothing: the lower sets know neither
// speeds nor the reasons a call failed, which they all report as NO CARRIER.
std::optional<std::pair<Result, int32_t>> Shown(int result_set, Result result, int32_t speed) {
  if (result == Result::kCarrier) {
    if (result_set == 0) return std::nullopt;
    return std::pair{result, speed};
  }
  if (result == Result::kConnect) return std::pair{result, result_set == 0 ? 0 : speed};
  bool knows_busy = result_set >= 3;
  bool knows_dialtone = result_set == 2 || result_set == 4;
  if ((result == Result::kBusy || result == Result::kNoAnswer) && !knows_busy)
    return std::pair{Result::kNoCarrier, 0};
  if (result == Result::kNoDialtone && !knows_dialtone) return std::pair{Result::kNoCarrier, 0};
  return std::pair{result, speed};
}

const char* Word(Result result) {
  switch (result) {
    case Result::kOk:
      return "OK";
    case Result::kConnect:
      return "CONNECT";
    case Result::kRing:
      return "RING";
    case Result::kNoCarrier:
      return "NO CARRIER";
    case Result::kError:
      return "ERROR";
    case Result::kNoDialtone:
      return "NO DIALTONE";
    case Result::kBusy:
      return "BUSY";
    case Result::kNoAnswer:
      return "NO ANSWER";
    case Result::kCarrier:
      return "CARRIER";
  }
  return "ERROR";
}

int Number(Result result, int32_t speed) {
  switch (result) {
    case Result::kOk:
      return 0;
    case Result::kConnect: {
      int code = speed > 0 ? CodeOf(kConnectCodes, speed) : -1;
      return code >= 0 ? code : 1;
    }
    case Result::kRing:
      return 2;
    case Result::kNoCarrier:
      return 3;
    case Result::kError:
      return 4;
    case Result::kNoDialtone:
      return 6;
    case Result::kBusy:
      return 7;
    case Result::kNoAnswer:
      return 8;
    case Result::kCarrier:
      return speed > 0 ? CodeOf(kCarrierCodes, speed) : -1;
  }
  return 4;
}

}  // namespace

std::string FormatResult(const Settings& settings, Result result, int32_t speed) {
  if (settings.quiet) return {};
  std::optional<std::pair<Result, int32_t>> reported = Shown(settings.result_set, result, speed);
  if (!reported) return {};
  auto [shown, shown_speed] = *reported;
  const char cr = static_cast<char>(settings.s[kCrChar]);
  const char lf = static_cast<char>(settings.s[kLfChar]);
  if (!settings.verbose) {
    int code = Number(shown, shown_speed);
    // A carrier speed without a code of its own is not reported in numbers.
    if (code < 0) return {};
    return std::to_string(code) + cr;
  }
  std::string text{cr, lf};
  text += Word(shown);
  // Appended piece by piece: " " + std::to_string(...) draws a false -Wrestrict from GCC 12.
  if (shown_speed > 0) {
    text += ' ';
    text += std::to_string(shown_speed);
  }
  text += cr;
  text += lf;
  return text;
}

std::string FormatInfo(const Settings& settings, std::string_view text) {
  const char cr = static_cast<char>(settings.s[kCrChar]);
  const char lf = static_cast<char>(settings.s[kLfChar]);
  std::string framed;
  if (settings.verbose) framed = {cr, lf};
  framed += text;
  framed += cr;
  framed += lf;
  return framed;
}

}  // namespace siro::emulator
