// Answering calls: auto-answer after a number of rings, counting rings and answering, answering
// at once, and ring detection.
#include <atomic>

#include "lowdriver/lowdriver.h"
#include "modem/modem.h"
#include "port/port.h"

using siro::ModemPort;

namespace {

// Empties the receive buffer and waits until a byte arrives, asking poll on every pass. 0 when a
// byte is there; the poll function's result when it ended the wait; -1 when the port has gone
// (the poll function, or a handler of the delay, may close it) or its device has: no call can
// come on it, and each delay would end at once.
int32_t Idle(const ModemPort& modem, SiroPollFunction poll) {
  const int32_t port = modem.id();
  FlushReceiveBuffer(port);
  for (;;) {
    PortControlBlock* pcb = modem.opening().Pcb();
    if (pcb == nullptr) return -1;
    if (siro::ReceiveCount(pcb) >= 1) return 0;
    if (std::atomic_ref<uint32_t>(pcb->state).load(std::memory_order_acquire) &
        SIRO_STATE_DEVICE_GONE)
      return -1;
    if (poll != nullptr) {
      if (int32_t result = poll(port)) return result;
      if (!modem.opening().IsCurrent()) return -1;
    }
    SiroDelay(port, 1);
  }
}

// Waits for rings ring replies, each within ticks: 1 when they came, 0 when one did not, -1 when
// the port has gone.
int32_t CountRings(const ModemPort& modem, int32_t rings, int32_t ticks) {
  for (int32_t k = 0; k < rings; ++k) {
    const std::optional<std::string> ring = modem.Text(SIRO_MODEM_RING_REPLY);
    if (!ring) return -1;
    if (WaitFor(modem.id(), ticks, "", ring->c_str()) != 0) return modem.Gone() ? -1 : 0;
  }
  return modem.Gone() ? -1 : 1;
}

}  // namespace

extern "C" {

SIRO_API(int32_t) ModemAnswerMode(int32_t port, int32_t rings) {
  const ModemPort modem(port);
  if (modem.Gone() || ModemAttention(port) == -1) return -1;
  std::optional<std::string> command = modem.Text(SIRO_MODEM_AUTO_ANSWER_COMMAND);
  if (!command) return -1;
  *command += siro::Decimal(rings);
  return ModemSendCommand(port, command->c_str());
}

SIRO_API(int32_t)
ModemWaitForCall(int32_t port, int32_t rings, int32_t mode, SiroPollFunction poll) {
  const ModemPort modem(port);
  if (modem.Gone() || (mode != 0 && mode != 1)) return -1;
  if (mode == 0 && ModemAnswerMode(port, rings) == -1) return -1;
  for (;;) {
    if (int32_t idle = Idle(modem, poll)) return idle;
    if (mode == 1) {
      const std::optional<int32_t> ticks = modem.Value(SIRO_MODEM_RING_TIMEOUT);
      if (!ticks) return -1;
      const int32_t counted = CountRings(modem, rings, *ticks);
      if (counted < 0) return -1;
      if (counted == 0) continue;
      const std::optional<std::string> answer = modem.Text(SIRO_MODEM_ANSWER_COMMAND);
      if (!answer || !siro::SendPaced(modem, *answer)) return -1;
    }
    if (ModemConnect(port) == 0) return 0;
    if (modem.Gone()) return -1;
  }
}

SIRO_API(int32_t) ModemForceAnswer(int32_t port) {
  const ModemPort modem(port);
  const std::optional<std::string> answer = modem.Text(SIRO_MODEM_ANSWER_COMMAND);
  if (!answer || !siro::SendPaced(modem, *answer)) return -1;
  return ModemConnect(port);
}

SIRO_API(int32_t) ModemWaitForRing(int32_t port, int32_t rings, int32_t ticks) {
  const ModemPort modem(port);
  if (modem.Gone()) return -1;
  return CountRings(modem, rings, ticks) == 1 ? 0 : -1;
}

SIRO_API(int32_t) IsRing(int32_t port) {
  const ModemPort modem(port);
  PortExtension* ext = modem.opening().Extension();
  if (ext == nullptr) return 0;
  if ((siro::Flags(ext) & SIRO_FLAG_RING) != 0 && siro::TestAndClearFlag(ext, SIRO_FLAG_RING))
    return 1;
  const std::optional<std::string> ring = modem.Text(SIRO_MODEM_RING_REPLY);
  if (!ring) return 0;
  if (WaitForPeek(port, 0, "", ring->c_str()) != 0) return 0;
  WaitFor(port, 0, "", ring->c_str());
  return modem.Gone() ? 0 : 1;
}

}  // extern "C"
