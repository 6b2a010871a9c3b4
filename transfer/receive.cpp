// Receiving: bytes, peeks, blocks and terminated strings under the port's time-out. Every byte
// the library takes passes DataStreamGetByte or DataStreamGetPacket, and so the port's
// data-stream function; peeked and flushed bytes do not.
//
// One port timer limits a whole call. Bytes already waiting are taken before the timer is checked
// for the first time, so a time-out of 0 still yields what is there.
#include "lowdriver/lowdriver.h"
#include "port/port.h"
#include "transfer/transfer.h"

using siro::ExtensionOf;
using siro::FindPcb;
using siro::ReceiveCount;

namespace siro {

bool IsTerminator(const PortExtension* ext, unsigned char byte) {
  const int32_t count = ext->terminator_count;
  const unsigned char* terminators = ext->terminators;
  if (terminators == nullptr) return false;
  for (int32_t i = 0; i < count; ++i) {
    if (terminators[i] == byte) return true;
  }
  return false;
}

}  // namespace siro

namespace {

// Shows bytes just taken to the port's data-stream function, when it has one.
void ShowToDataStream(int32_t port, int32_t count, unsigned char* bytes) {
  PortExtension* ext = siro::FindExtension(port);
  if (ext != nullptr && ext->data_stream_function != nullptr)
    ext->data_stream_function(port, count, bytes);
}

// GetByte and PeekChar: the next byte, taken or copied, or -1.
int32_t NextByte(int32_t port, bool take) {
  PortControlBlock* pcb = FindPcb(port);
  if (pcb == nullptr) return -1;
  TimerRecord timer;
  SiroSetTime(port, ExtensionOf(pcb)->timeout, &timer);
  for (;;) {
    if (ReceiveCount(pcb) != 0) {
      unsigned char byte = 0;
      int32_t code = take ? DataStreamGetByte(port, &byte) : siro::low::PeekBlock(port, 1, &byte);
      return code == 0 ? byte : -1;
    }
    if (SiroCheckTime(&timer) == 0) return -1;
  }
}

}  // namespace

extern "C" {

SIRO_API(int32_t) DataStreamGetByte(int32_t port, unsigned char* byte) {
  if (int32_t code = siro::low::GetByte(port, byte)) return code;
  ShowToDataStream(port, 1, byte);
  return 0;
}

SIRO_API(int32_t) DataStreamGetPacket(int32_t port, int32_t count, unsigned char* buffer) {
  if (int32_t code = siro::low::GetBlock(port, count, buffer)) return code;
  ShowToDataStream(port, count, buffer);
  return 0;
}

SIRO_API(int32_t) SetDataStreamFunction(int32_t port, SiroDataStreamFunction function) {
  PortExtension* ext = siro::FindExtension(port);
  if (ext == nullptr) return -1;
  ext->data_stream_function = function;
  return 0;
}

SIRO_API(int32_t) GetByte(int32_t port) { return NextByte(port, true); }

SIRO_API(int32_t) PeekChar(int32_t port) { return NextByte(port, false); }

SIRO_API(int32_t) GetPacket(int32_t port, int32_t count, unsigned char* buffer) {
  PortControlBlock* pcb = FindPcb(port);
  if (pcb == nullptr || (count > 0 && buffer == nullptr)) return -1;
  if (count == 0) {
    siro::low::GetBlock(port, 0, buffer);
    return 0;
  }
  TimerRecord timer;
  SiroSetTime(port, ExtensionOf(pcb)->timeout, &timer);
  int32_t total = 0;
  while (total < count) {
    int32_t waiting = ReceiveCount(pcb);
    if (waiting > 0) {
      int32_t n = waiting < count - total ? waiting : count - total;
      if (DataStreamGetPacket(port, n, buffer + total) != 0) return total;
      total += n;
    }
    if (SiroCheckTime(&timer) == 0) return total;
  }
  return total;
}

SIRO_API(int32_t) GetString(int32_t port, int32_t size, char* buffer) {
  PortControlBlock* pcb = FindPcb(port);
  if (pcb == nullptr || buffer == nullptr || size < 2) return 0;
  PortExtension* ext = ExtensionOf(pcb);
  auto* bytes = reinterpret_cast<unsigned char*>(buffer);
  TimerRecord timer;
  SiroSetTime(port, ext->timeout, &timer);
  bytes[0] = 0;

  // Skip the terminators before the first character; a driver failure here ends the call.
  for (;;) {
    if (ReceiveCount(pcb) != 0) {
      if (DataStreamGetPacket(port, 1, bytes) != 0) {
        bytes[0] = 0;
        return 0;
      }
      if (!siro::IsTerminator(ext, bytes[0])) break;
    }
    if (SiroCheckTime(&timer) == 0) {
      bytes[0] = 0;
      return 0;
    }
  }

  int32_t stored = 1;
  if (size - 1 <= 1) {
    bytes[1] = 0;
    return 1;
  }
  // Collect up to a terminator or a full buffer. While characters keep coming the timer is not
  // checked, so the time-out ends a string only in a pause; a driver failure counts as a pause.
  for (;;) {
    if (ReceiveCount(pcb) != 0 && DataStreamGetPacket(port, 1, bytes + stored) == 0) {
      if (siro::IsTerminator(ext, bytes[stored])) {
        bytes[stored] = 0;
        return stored;
      }
      if (++stored == size - 1) {
        bytes[stored] = 0;
        return stored;
      }
      continue;
    }
    if (SiroCheckTime(&timer) == 0) {
      bytes[stored] = 0;
      return stored;
    }
  }
}

}  // extern "C"
