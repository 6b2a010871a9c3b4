// The emulator's C API: the shared settings, and a modem behind a host of C callbacks.
#include <memory>
#include <new>
#include <string>

#include "emulator/modem.h"
#include "emulator/phone_book.h"
#include "emulator/timing.h"
#include "siro_emulator.h"

namespace siro::emulator {
namespace {

// Bridges a C program and the emulated modems. Calls on a modem handle go down to its Modem, and
// what the Modem reports comes back through CallbackHost to the caller's function pointers, each
// given the caller's context first. The phone book and time scale are shared by all modems, not
// kept per handle. A handle comes from Create, takes the other calls, and ends with Destroy.
class CallbackHost : public ModemHost {
 public:
  CallbackHost(const SiroEmulatorHost& host, void* context) : host_(host), context_(context) {}

  int64_t Now() override { return host_.now(context_); }
  void ToDte(const uint8_t* data, size_t n, int64_t at, int64_t spacing) override {
    host_.to_dte(context_, data, static_cast<int32_t>(n), at, spacing);
  }
  void SetLines(uint32_t lines, uint32_t mask) override {
    host_.set_lines(context_, ToC(lines), ToC(mask));
  }
  void Ring() override {
    // Ring is the one optional callback; the other four are called unchecked because
    // SiroEmulatorModemCreate refuses a host without them.
    if (host_.ring != nullptr) host_.ring(context_);
  }
  void WakeAt(int64_t at) override { host_.wake_at(context_, at); }

 private:
  // Translates bit by bit, so the C constants need not match the core's values; bits other than
  // CD, DSR and CTS are dropped.
  static uint32_t ToC(uint32_t lines) {
    return ((lines & kLineCd) ? SIRO_EMULATOR_LINE_CD : 0u) |
           ((lines & kLineDsr) ? SIRO_EMULATOR_LINE_DSR : 0u) |
           ((lines & kLineCts) ? SIRO_EMULATOR_LINE_CTS : 0u);
  }

  // A copy, so the caller's struct may go once Create returns; what context points to must last as
  // long as the callbacks use it.
  const SiroEmulatorHost host_;
  void* const context_;
};

}  // namespace
}  // namespace siro::emulator

struct SiroEmulatorModem {
  // Declared before modem, which holds a reference to it: members are destroyed in reverse order,
  // so the host outlives the modem.
  std::unique_ptr<siro::emulator::CallbackHost> host;
  std::unique_ptr<siro::emulator::Modem> modem;
};

using namespace siro::emulator;

extern "C" {

SIRO_EMULATOR_API(int32_t) SiroEmulatorSetTimeScale(double scale) {
  return SetTimeScale(scale) ? 0 : -1;
}

SIRO_EMULATOR_API(double) SiroEmulatorGetTimeScale(void) {
  return TimeScale();
}

SIRO_EMULATOR_API(int32_t) SiroEmulatorSetNumber(const char* number, const char* outcome) {
  if (number == nullptr) return -1;
  // Entries are keyed by the same digits that Dial looks up, and Dial asks the book before it
  // looks for an emulated modem under that number.
  const std::string digits = DialedDigits(number);
  if (digits.empty()) return -1;
  if (outcome == nullptr) {
    RemoveEntry(digits);
    return 0;
  }
  std::optional<Outcome> parsed = ParseOutcome(outcome);
  // Parsed before the book is touched, so a bad outcome leaves an existing entry as it was.
  if (!parsed) return -1;
  SetEntry(digits, *parsed);
  return 0;
}

SIRO_EMULATOR_API(void) SiroEmulatorClearNumbers(void) {
  ClearBook();
}

SIRO_EMULATOR_API(void) SiroEmulatorReset(void) {
  ClearBook();
  SetTimeScale(1.0);
}

SIRO_EMULATOR_API(SiroEmulatorModem*)
SiroEmulatorModemCreate(const SiroEmulatorHost* host, void* context, const char* number,
                        int32_t bit_rate, int32_t* error) {
  auto fail = [error](int32_t code) -> SiroEmulatorModem* {
    // error is optional, and is written only on failure.
    if (error != nullptr) *error = code;
    return nullptr;
  };
  if (host == nullptr || host->now == nullptr || host->to_dte == nullptr ||
      host->set_lines == nullptr || host->wake_at == nullptr) {
    return fail(SIRO_EMULATOR_E_ARGUMENT);
  }
  auto* handle = new (std::nothrow) SiroEmulatorModem;
  if (handle == nullptr) return fail(SIRO_EMULATOR_E_ARGUMENT);
  handle->host = std::make_unique<CallbackHost>(*host, context);
  handle->modem =
      Modem::Create(*handle->host, DialedDigits(number != nullptr ? number : ""), bit_rate);
  if (handle->modem == nullptr) {
    delete handle;
    return fail(SIRO_EMULATOR_E_NUMBER_USED);
  }
  return handle;
}

SIRO_EMULATOR_API(void) SiroEmulatorModemDestroy(SiroEmulatorModem* modem) {
  if (modem == nullptr) return;
  modem->modem.reset();
  delete modem;
}

SIRO_EMULATOR_API(void) SiroEmulatorModemStart(SiroEmulatorModem* modem) {
  if (modem != nullptr) modem->modem->Start();
}

SIRO_EMULATOR_API(void)
SiroEmulatorModemReceive(SiroEmulatorModem* modem, const uint8_t* data, int32_t count) {
  // A negative count must stop here, as the cast to size_t would turn it into a huge length.
  if (modem == nullptr || data == nullptr || count <= 0) return;
  modem->modem->Receive(data, static_cast<size_t>(count));
}

SIRO_EMULATOR_API(void) SiroEmulatorModemSetControls(SiroEmulatorModem* modem, uint32_t controls) {
  if (modem == nullptr) return;
  // Both lines are set on every call: passing SIRO_EMULATOR_DTR alone also drops RTS.
  modem->modem->SetControls((controls & SIRO_EMULATOR_DTR) != 0,
                            (controls & SIRO_EMULATOR_RTS) != 0);
}

SIRO_EMULATOR_API(void) SiroEmulatorModemSetBitRate(SiroEmulatorModem* modem, int32_t bit_rate) {
  if (modem != nullptr) modem->modem->SetBitRate(bit_rate);
}

SIRO_EMULATOR_API(void) SiroEmulatorModemWake(SiroEmulatorModem* modem) {
  if (modem != nullptr) modem->modem->Wake();
}

}  // extern "C"
