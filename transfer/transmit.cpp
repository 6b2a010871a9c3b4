// Transmitting: bytes, blocks and strings into the driver's transmit buffer under the port's
// time-out, waiting while the buffer has no room. With a pace time a block goes one byte at a
// time with a pace wait after each byte; the overall timer is checked only between chunks.
#include "lowdriver/lowdriver.h"
#include "port/port.h"
#include "timing/timing.h"
#include "util/text.h"

using siro::ExtensionOf;

namespace {

int32_t FreeSpace(PortControlBlock* pcb) {
  return static_cast<int32_t>(siro::TransmitSize(pcb)) - siro::TransmitCount(pcb);
}

}  // namespace

extern "C" {

SIRO_API(int32_t) PutByte(int32_t port, int32_t byte) {
  const siro::Opening opening(port);
  PortExtension* ext = opening.Extension();
  if (ext == nullptr) return -1;
  TimerRecord timer;
  if (SiroSetTime(port, ext->timeout, &timer) != 0) return -1;
  const auto value = static_cast<uint8_t>(byte);
  for (;;) {
    PortControlBlock* pcb = opening.Pcb();
    if (pcb == nullptr) return -1;
    if (FreeSpace(pcb) != 0) return siro::low::PutByte(port, &value) == 0 ? 0 : -1;
    if (siro::CheckTime(&timer) == 0) return -1;
  }
}

// Handlers run inside the waits may close the port: it is looked up again after every wait, and a
// port gone (or opened again) ends the call with -1.
SIRO_API(int32_t) PutPacket(int32_t port, int32_t count, const unsigned char* data) {
  const siro::Opening opening(port);
  PortExtension* ext = opening.Extension();
  if (ext == nullptr || (count > 0 && data == nullptr)) return -1;
  TimerRecord overall;
  if (SiroSetTime(port, ext->timeout, &overall) != 0) return -1;
  int32_t sent = 0;
  while (sent < count) {
    PortControlBlock* pcb = opening.Pcb();
    if (pcb == nullptr) return -1;
    int32_t free = FreeSpace(pcb);
    if (free > 0) {
      int32_t chunk = free < count - sent ? free : count - sent;
      if (ExtensionOf(pcb)->pace_time == 0) {
        if (siro::low::PutBlock(port, chunk, data + sent) != 0) return sent;
        sent += chunk;
      } else {
        for (int32_t k = 0; k < chunk; ++k) {
          if (siro::low::PutBlock(port, 1, data + sent) != 0) return sent;
          ++sent;
          // A pace wait ended early (time-out function, quit or cancel) ends only itself.
          TimerRecord pace;
          if (SiroSetTime(port, ExtensionOf(pcb)->pace_time, &pace) == 0) siro::WaitOut(&pace);
          pcb = opening.Pcb();
          if (pcb == nullptr) return -1;
        }
      }
    }
    if (siro::CheckTime(&overall) == 0) return opening.IsCurrent() ? sent : -1;
  }
  return sent;
}

// The string is measured only once the port is found open: for any other port it is not read.
SIRO_API(int32_t) PutString(int32_t port, const char* string) {
  if (string == nullptr || siro::FindPcb(port) == nullptr) return 0;
  int32_t length = siro::StringLength(string);
  int32_t sent = PutPacket(port, length, reinterpret_cast<const unsigned char*>(string));
  // -1 from PutPacket: the port is not open (or went during the call), and nothing counts as
  // queued.
  if (sent < 0) return 0;
  return sent == length ? -1 : sent;
}

SIRO_API(const void*) SiroReturnStringAddress(const void* pointer) { return pointer; }

}  // extern "C"
