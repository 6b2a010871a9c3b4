// Receiving: bytes, peeks, blocks and terminated strings under the port's time-out. Every byte
// the library takes passes DataStreamGetByte or DataStreamGetPacket, and so the port's
// data-stream function; peeked and flushed bytes do not.
//
// One port timer limits a whole call. Bytes already waiting are taken before the timer is checked
// for the first time, so a time-out of 0 still yields what is there.
#include "lowdriver/lowdriver.h"
#include "port/port.h"
#include "timing/timing.h"
#include "transfer/transfer.h"

using siro::ExtensionOf;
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
//
// A byte that is waiting costs a look-up, the count, one driver call and the data-stream
// function: nothing is allocated or locked. The call's timer starts at its first pause, which is
// the same as starting it on entry: nothing can run in between that reads it or moves the clock.
inline __attribute__((always_inline)) int32_t TakeOrPeek(int32_t port, PortControlBlock* pcb,
                                                   bool take) {
  unsigned char byte = 0;
  if (!take) return siro::low::PeekBlock(port, 1, &byte) == 0 ? byte : -1;
  if (siro::low::GetByte(port, &byte) != 0) return -1;
  // As DataStreamGetByte: the port's data-stream function sees the byte, and may close the port.
  SiroDataStreamFunction shown = ExtensionOf(pcb)->data_stream_function;
  if (shown == nullptr) return byte;
  const siro::Opening opening(port, pcb);
  shown(port, 1, &byte);
  return opening.IsCurrent() ? byte : -1;
}

int32_t NextByte(int32_t port, bool take) {
  PortControlBlock* pcb = siro::FindPcb(port);
  if (pcb == nullptr || ExtensionOf(pcb) == nullptr) return -1;
  if (ReceiveCount(pcb) != 0) return TakeOrPeek(port, pcb, take);  // no wait: nothing else to do
  const siro::Opening opening(port, pcb);
  TimerRecord timer;
  bool started = false;
  for (;;) {
    if (ReceiveCount(pcb) != 0) return TakeOrPeek(port, pcb, take);
    if (!started) {
      if (SiroSetTime(port, ExtensionOf(pcb)->timeout, &timer) != 0) return -1;
      started = true;
    }
    if (siro::CheckTime(&timer) == 0) return -1;
    pcb = opening.Pcb();
    if (pcb == nullptr) return -1;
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

// A handler run inside the wait, or the data-stream function, may close the port: the port is
// looked up again after each of them, and a port gone (or opened again) ends the call with -1.
SIRO_API(int32_t) GetPacket(int32_t port, int32_t count, unsigned char* buffer) {
  const siro::Opening opening(port);
  PortExtension* ext = opening.Extension();
  if (ext == nullptr || (count > 0 && buffer == nullptr)) return -1;
  if (count == 0) {
    siro::low::GetBlock(port, 0, buffer);
    return 0;
  }
  TimerRecord timer;
  if (SiroSetTime(port, ext->timeout, &timer) != 0) return -1;
  int32_t total = 0;
  while (total < count) {
    PortControlBlock* pcb = opening.Pcb();
    if (pcb == nullptr) return -1;
    int32_t waiting = ReceiveCount(pcb);
    if (waiting > 0) {
      int32_t n = waiting < count - total ? waiting : count - total;
      if (DataStreamGetPacket(port, n, buffer + total) != 0) return total;
      total += n;
      if (!opening.IsCurrent()) return -1;
    }
    if (siro::CheckTime(&timer) == 0) return opening.IsCurrent() ? total : -1;
  }
  return total;
}

// As GetPacket, with 0 for a port that has gone. The control block found is used until a
// callback runs (a timer check, the data-stream function) and looked up again after it, so a
// string costs one driver call a byte and nothing else.
SIRO_API(int32_t) GetString(int32_t port, int32_t size, char* buffer) {
  PortControlBlock* pcb = siro::FindPcb(port);
  const siro::Opening opening(port, pcb);
  if (pcb == nullptr || ExtensionOf(pcb) == nullptr || buffer == nullptr || size < 2) return 0;
  auto* bytes = reinterpret_cast<unsigned char*>(buffer);
  TimerRecord timer;
  if (SiroSetTime(port, ExtensionOf(pcb)->timeout, &timer) != 0) return 0;
  bytes[0] = 0;

  // Takes one byte into place, as DataStreamGetPacket(port, 1, place) does, when one is waiting:
  // 1 when taken, 0 when none was there or the driver failed, -1 when the data-stream function
  // closed the port.
  auto take = [&](unsigned char* place) -> int32_t {
    if (ReceiveCount(pcb) == 0 || siro::low::GetBlock(port, 1, place) != 0) return 0;
    SiroDataStreamFunction shown = ExtensionOf(pcb)->data_stream_function;
    if (shown == nullptr) return 1;
    shown(port, 1, place);
    pcb = opening.Pcb();
    return pcb != nullptr ? 1 : -1;
  };
  // A timer check: false when the wait must end; after it the port is looked up again, and pcb
  // is null when a handler closed it.
  auto check = [&] {
    const bool go_on = siro::CheckTime(&timer) != 0;
    pcb = opening.Pcb();
    return go_on;
  };
  // The terminator set is read afresh for every byte.
  auto is_terminator = [&](unsigned char byte) {
    return siro::IsTerminator(ExtensionOf(pcb), byte);
  };
  auto fail = [&] {
    bytes[0] = 0;
    return 0;
  };

  // Skip the terminators before the first character; a driver failure here ends the call.
  for (;;) {
    if (ReceiveCount(pcb) != 0) {
      const int32_t taken = take(bytes);
      if (taken <= 0) return fail();
      if (!is_terminator(bytes[0])) break;
    }
    if (!check() || pcb == nullptr) return fail();
  }

  int32_t stored = 1;
  if (size - 1 <= 1) {
    bytes[1] = 0;
    return 1;
  }
  // Collect up to a terminator or a full buffer. While characters keep coming the timer is not
  // checked, so the time-out ends a string only in a pause; a driver failure counts as a pause.
  for (;;) {
    int32_t taken = take(bytes + stored);
    if (taken < 0) return fail();
    if (taken > 0) {
      if (is_terminator(bytes[stored])) {
        bytes[stored] = 0;
        return stored;
      }
      if (++stored == size - 1) {
        bytes[stored] = 0;
        return stored;
      }
      continue;
    }
    const bool go_on = check();
    if (pcb == nullptr) return fail();
    if (!go_on) {
      bytes[stored] = 0;
      return stored;
    }
  }
}

}  // extern "C"
