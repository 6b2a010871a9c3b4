// The modem emulator as the far end of a "sim:modem[:<number>]" line: the port is the modem's
// DTE, on the simulation's clock. Runs with the simulation locked, like every peer, which is the
// one lock that serialises all emulated modems of the process.
#include <cstdint>
#include <memory>
#include <string>

#include "driver/sim/line.h"
#include "driver/sim/simulation.h"
#include "siro_emulator.h"
#include "sirolo.h"

namespace sirolo::sim {
namespace {

class ModemPeer : public Peer {
 public:
  // The modem exists from here on, so that its number is taken while the port opens.
  explicit ModemPeer(const std::string& number, int32_t* error) {
    static const SiroEmulatorHost kHost = {&HostNow, &HostToDte, &HostSetLines, &HostRing,
                                           &HostWakeAt};
    modem_ = SiroEmulatorModemCreate(&kHost, this, number.c_str(), 9600, error);
  }
  ~ModemPeer() override { SiroEmulatorModemDestroy(modem_); }

  bool ok() const { return modem_ != nullptr; }

  void Attached(SimLine& line) override {
    Peer::Attached(line);
    SiroEmulatorModemSetBitRate(modem_, line.BitRate());
    SiroEmulatorModemStart(modem_);
  }
  void Received(const uint8_t* data, uint32_t n) override {
    SiroEmulatorModemReceive(modem_, data, static_cast<int32_t>(n));
  }
  void ControlLines(int32_t lines) override {
    uint32_t controls = ((lines & SIROLO_LINE_DTR) ? SIRO_EMULATOR_DTR : 0u) |
                        ((lines & SIROLO_LINE_RTS) ? SIRO_EMULATOR_RTS : 0u);
    SiroEmulatorModemSetControls(modem_, controls);
  }
  void BitRateChanged(int32_t bit_rate) override { SiroEmulatorModemSetBitRate(modem_, bit_rate); }
  void Wake() override { SiroEmulatorModemWake(modem_); }
  // The port closes: the modem goes with it, and a call it had ends at the far modem.
  void Detached() override {
    SiroEmulatorModemDestroy(modem_);
    modem_ = nullptr;
    Peer::Detached();
  }

 private:
  static ModemPeer& Of(void* context) { return *static_cast<ModemPeer*>(context); }

  static int64_t HostNow(void*) { return Now(); }
  static void HostToDte(void* context, const uint8_t* data, int32_t count, int64_t at,
                        int64_t spacing) {
    if (SimLine* line = Of(context).line_)
      line->Arrive(data, static_cast<uint32_t>(count), at, spacing);
  }
  static void HostSetLines(void* context, uint32_t lines, uint32_t mask) {
    SimLine* line = Of(context).line_;
    if (line == nullptr) return;
    line->SetModemLines(ToMsr(lines), ToMsr(mask), Now());
  }
  static void HostRing(void* context) {
    if (SimLine* line = Of(context).line_) line->Ring(Now());
  }
  static void HostWakeAt(void* context, int64_t at) {
    if (SimLine* line = Of(context).line_) line->WakeAt(at);
  }

  static uint8_t ToMsr(uint32_t lines) {
    return static_cast<uint8_t>(((lines & SIRO_EMULATOR_LINE_CD) ? SIRO_MSR_DCD : 0u) |
                                ((lines & SIRO_EMULATOR_LINE_DSR) ? SIRO_MSR_DSR : 0u) |
                                ((lines & SIRO_EMULATOR_LINE_CTS) ? SIRO_MSR_CTS : 0u));
  }

  SiroEmulatorModem* modem_ = nullptr;
};

}  // namespace

std::unique_ptr<Peer> MakeModemPeer(const std::string& number, int32_t* code) {
  int32_t error = 0;
  auto peer = std::make_unique<ModemPeer>(number, &error);
  if (!peer->ok()) {
    *code = error == SIRO_EMULATOR_E_NUMBER_USED ? SIROLO_E_DEVICE_BUSY : SIROLO_E_NO_DEVICE;
    return nullptr;
  }
  return peer;
}

}  // namespace sirolo::sim
