// The modem emulator's command interpreter, fed commands, data, control lines, phone-book entries
// and the passing of time from the input, two modems on one exchange so that they can call each
// other.
//
// The oracle, beyond "no crash, no leak, no undefined behaviour":
// - the host's rules hold: nothing is sent to the DTE for a time before now, spacing is never
//   negative, line changes stay within their mask;
// - what a modem does does not depend on how the DTE's bytes are cut into calls: the whole script
//   run again with every byte handed over on its own, at the same times, gives the same bytes at
//   the same times, the same line changes and the same rings.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_port.h"
#include "siro_emulator.h"

namespace {

using siro::fuzz::Check;
using siro::fuzz::Input;

// What one modem showed its DTE, in order.
struct Transcript {
  std::vector<std::pair<int64_t, uint8_t>> bytes;  // arrival time, byte
  std::vector<std::string> events;                 // line changes and rings, with their times
  bool operator==(const Transcript&) const = default;
};

struct Exchange;

struct Side {
  Exchange* exchange = nullptr;
  SiroEmulatorModem* modem = nullptr;
  Transcript transcript;
};

// The host of both modems: one clock, and the wake-ups they asked for.
struct Exchange {
  int64_t now = 0;
  std::multimap<int64_t, Side*> wakes;
  Side sides[2];

  void RunUntil(int64_t until) {
    while (!wakes.empty() && wakes.begin()->first <= until) {
      auto first = wakes.begin();
      Side* side = first->second;
      now = std::max(now, first->first);
      wakes.erase(first);
      SiroEmulatorModemWake(side->modem);
    }
    now = std::max(now, until);
  }
};

int64_t Now(void* context) {
  return static_cast<Side*>(context)->exchange->now;
}

void ToDte(void* context, const uint8_t* data, int32_t count, int64_t at, int64_t spacing) {
  auto* side = static_cast<Side*>(context);
  Check(count >= 0 && (count == 0 || data != nullptr), "bytes for the DTE without bytes");
  Check(at >= side->exchange->now, "bytes for the DTE before now");
  Check(spacing >= 0, "negative spacing");
  for (int32_t i = 0; i < count; ++i) side->transcript.bytes.push_back({at + i * spacing, data[i]});
}

void SetLines(void* context, uint32_t lines, uint32_t mask) {
  auto* side = static_cast<Side*>(context);
  Check((lines & ~mask) == 0, "a line changed outside its mask");
  side->transcript.events.push_back("lines " + std::to_string(lines) + "/" + std::to_string(mask) +
                                    " at " + std::to_string(side->exchange->now));
}

void Ring(void* context) {
  auto* side = static_cast<Side*>(context);
  side->transcript.events.push_back("ring at " + std::to_string(side->exchange->now));
}

void WakeAt(void* context, int64_t at) {
  auto* side = static_cast<Side*>(context);
  side->exchange->wakes.insert({at, side});
}

const char* const kNumbers[] = {"5550001", "5550002", "5551234", "911", "*70#5550002"};
const char* const kOutcomes[] = {"CONNECT 9600", "CONNECT",      "CARRIER 26400 CONNECT 57600",
                                 "BUSY",         "NO DIALTONE",  "NO CARRIER",
                                 "NO ANSWER",    "CALL 5550002", "CALL 5550001"};
const int32_t kBitRates[] = {0, 300, 1200, 2400, 9600, 19200, 57600, 115200};

// One run of the script; split hands every DTE byte over in a call of its own.
std::vector<Transcript> Run(const std::string& script, bool split) {
  SiroEmulatorReset();
  Exchange exchange;
  SiroEmulatorHost host{&Now, &ToDte, &SetLines, &Ring, &WakeAt};
  for (int i = 0; i < 2; ++i) {
    exchange.sides[i].exchange = &exchange;
    exchange.sides[i].modem =
        SiroEmulatorModemCreate(&host, &exchange.sides[i], kNumbers[i], 9600, nullptr);
    Check(exchange.sides[i].modem != nullptr, "no modem");
    SiroEmulatorModemStart(exchange.sides[i].modem);
  }
  Input in(reinterpret_cast<const uint8_t*>(script.data()), script.size());
  for (int step = 0; step < 96 && !in.empty(); ++step) {
    const uint8_t op = in.Byte();
    Side& side = exchange.sides[op & 1];
    switch ((op >> 1) % 6) {
      case 0:
      case 1: {
        const std::string bytes = in.Bytes(24);
        const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
        if (!split) {
          SiroEmulatorModemReceive(side.modem, data, static_cast<int32_t>(bytes.size()));
        } else {
          for (size_t i = 0; i < bytes.size(); ++i)
            SiroEmulatorModemReceive(side.modem, data + i, 1);
        }
        break;
      }
      case 2:
        SiroEmulatorModemSetControls(side.modem, in.Below(4));
        break;
      case 3:
        exchange.RunUntil(exchange.now + int64_t{in.U16()} * 100);
        break;  // up to 6.5 s
      case 4:
        SiroEmulatorModemSetBitRate(side.modem, kBitRates[in.Below(8)]);
        break;
      default: {
        const char* number = kNumbers[2 + in.Below(3)];
        const uint32_t pick = in.Below(10);
        SiroEmulatorSetNumber(number, pick < 9 ? kOutcomes[pick] : nullptr);
        break;
      }
    }
  }
  exchange.RunUntil(exchange.now + 120'000'000);  // every call and ring played out
  std::vector<Transcript> out;
  for (Side& side : exchange.sides) {
    SiroEmulatorModemDestroy(side.modem);
    out.push_back(side.transcript);
  }
  SiroEmulatorReset();
  return out;
}

std::string Describe(const Transcript& t) {
  std::string bytes;
  for (const auto& [at, byte] : t.bytes) bytes += static_cast<char>(byte);
  std::string out = siro::fuzz::Quote(bytes);
  for (const std::string& e : t.events) out += "\n    " + e;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string script(reinterpret_cast<const char*>(data), size);
  const std::vector<Transcript> whole = Run(script, false);
  const std::vector<Transcript> split = Run(script, true);
  if (std::getenv("SIRO_FUZZ_SHOW") != nullptr)  // what an input does, for writing seeds
    for (size_t i = 0; i < whole.size(); ++i)
      std::printf("modem %zu: %s\n", i, Describe(whole[i]).c_str());
  for (size_t i = 0; i < whole.size(); ++i)
    Check(whole[i] == split[i], "modem " + std::to_string(i) +
                                    " depends on how its bytes were cut\n  whole: " +
                                    Describe(whole[i]) + "\n  split: " + Describe(split[i]));
  return 0;
}
