// Port lookup and the buffer queries: each is one lookup and one or two reads of the control
// block, since the polling loops call them on every pass.
#include "lowdriver/lowdriver.h"
#include "port/port.h"

using siro::FindPcb;

namespace {

// The field read from an open port's control block, or -1 when the port is not open.
template <typename Read>
int32_t Query(int32_t port, Read read) {
  PortControlBlock* pcb = FindPcb(port);
  return pcb != nullptr ? read(pcb) : -1;
}

int32_t SignedSize(uint32_t size) { return static_cast<int32_t>(size); }

}  // namespace

extern "C" {

SIRO_API(PortControlBlock*) SiroGetPcb(int32_t port) { return siro::low::Lookup(port); }

SIRO_API(int32_t) IsPortAvailable(int32_t port) { return FindPcb(port) == nullptr ? 1 : 0; }

SIRO_API(int32_t) BytesInReceiveBuffer(int32_t port) {
  return Query(port, [](PortControlBlock* pcb) { return siro::ReceiveCount(pcb); });
}

SIRO_API(int32_t) BytesInTransmitBuffer(int32_t port) {
  return Query(port, [](PortControlBlock* pcb) { return siro::TransmitCount(pcb); });
}

SIRO_API(int32_t) ReceiveBufferSize(int32_t port) {
  return Query(port, [](PortControlBlock* pcb) { return SignedSize(siro::ReceiveSize(pcb)); });
}

SIRO_API(int32_t) TransmitBufferSize(int32_t port) {
  return Query(port, [](PortControlBlock* pcb) { return SignedSize(siro::TransmitSize(pcb)); });
}

SIRO_API(int32_t) SpaceInReceiveBuffer(int32_t port) {
  return Query(port, [](PortControlBlock* pcb) {
    return SignedSize(siro::ReceiveSize(pcb)) - siro::ReceiveCount(pcb);
  });
}

SIRO_API(int32_t) SpaceInTransmitBuffer(int32_t port) {
  return Query(port, [](PortControlBlock* pcb) {
    return SignedSize(siro::TransmitSize(pcb)) - siro::TransmitCount(pcb);
  });
}

SIRO_API(int32_t) SpaceTransmitBuffer(int32_t port) { return SpaceInTransmitBuffer(port); }

SIRO_API(int32_t) IsReceiveBufferEmpty(int32_t port) {
  return BytesInReceiveBuffer(port) <= 0 ? 1 : 0;
}

SIRO_API(int32_t) IsTransmitBufferEmpty(int32_t port) {
  return BytesInTransmitBuffer(port) <= 0 ? 1 : 0;
}

SIRO_API(int32_t) FlushReceiveBuffer(int32_t port) {
  return siro::low::FlushBuffer(port, siro::low::kReceiveBuffer) == 0 ? 0 : -1;
}

SIRO_API(int32_t) FlushTransmitBuffer(int32_t port) {
  return siro::low::FlushBuffer(port, siro::low::kTransmitBuffer) == 0 ? 0 : -1;
}

}  // extern "C"
