// The phone book of the process: what dialling a number does. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace siro::emulator {

struct Outcome {
  enum class Kind { kConnect, kBusy, kNoDialtone, kNoCarrier, kNoAnswer, kCall };
  Kind kind = Kind::kConnect;
  // The speed of the CARRIER report, or -1 when there is none.
  int32_t carrier = -1;
  // The speed of the CONNECT report: 0 reports none, -1 the calling modem's line speed.
  int32_t speed = -1;
  // kCall: the emulated modem to ring.
  std::string number;
};

// The digits, '*' and '#' of a dial string, in order: what numbers are compared by.
std::string DialedDigits(std::string_view text);

// An outcome text of the book (siro_emulator.h), or nothing when it cannot be read.
std::optional<Outcome> ParseOutcome(std::string_view text);

// number (already reduced to DialedDigits) as the book has it, or nothing.
std::optional<Outcome> LookUp(const std::string& number);
void SetEntry(const std::string& number, const Outcome& outcome);
void RemoveEntry(const std::string& number);
void ClearBook();

}  // namespace siro::emulator
