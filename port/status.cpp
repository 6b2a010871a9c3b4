// Line and error status: modem lines from the control block, latched events from the flags word
// (each reported once and cleared with one atomic operation on its own bit), and whether the line
// has sent everything.
#include "lowdriver/lowdriver.h"
#include "port/port.h"

namespace {

int32_t ModemLine(int32_t port, uint8_t bit) {
  PortControlBlock* pcb = siro::FindPcb(port);
  if (pcb == nullptr) return 0;
  return (siro::ModemStatus(pcb) & bit) != 0 ? 1 : 0;
}

int32_t LatchedEvent(int32_t port, uint32_t bit) {
  PortExtension* ext = siro::FindExtension(port);
  if (ext == nullptr) return 0;
  // Testing first keeps a clear word free of writes; the clear itself is one atomic AND.
  if ((siro::Flags(ext) & bit) == 0) return 0;
  return siro::TestAndClearFlag(ext, bit) ? 1 : 0;
}

}  // namespace

extern "C" {

SIRO_API(int32_t) IsCarrierDetect(int32_t port) { return ModemLine(port, SIRO_MSR_DCD); }
SIRO_API(int32_t) IsCts(int32_t port) { return ModemLine(port, SIRO_MSR_CTS); }
SIRO_API(int32_t) IsDsr(int32_t port) { return ModemLine(port, SIRO_MSR_DSR); }

SIRO_API(int32_t) IsBreak(int32_t port) { return LatchedEvent(port, SIRO_FLAG_BREAK); }
SIRO_API(int32_t) IsFramingError(int32_t port) {
  return LatchedEvent(port, SIRO_FLAG_FRAMING_ERROR);
}
SIRO_API(int32_t) IsInputOverrun(int32_t port) {
  return LatchedEvent(port, SIRO_FLAG_INPUT_OVERRUN);
}
SIRO_API(int32_t) IsOverrunError(int32_t port) {
  return LatchedEvent(port, SIRO_FLAG_OVERRUN_ERROR);
}
SIRO_API(int32_t) IsParityError(int32_t port) {
  return LatchedEvent(port, SIRO_FLAG_PARITY_ERROR);
}

SIRO_API(int32_t) IsAllDataOut(int32_t port) {
  uint8_t status[2] = {0, 0};
  if (siro::low::GetLineStatus(port, status) != 0) return -1;
  constexpr uint8_t kAllOut = SIRO_LSR_THRE | SIRO_LSR_TEMT;
  return (status[1] & kAllOut) == kAllOut ? 1 : 0;
}

}  // extern "C"
