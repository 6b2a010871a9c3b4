#include "lowdriver/lowdriver.h"

#include "sirolo.h"

namespace siro::low {

const int32_t kBadArgument = SIROLO_E_ARGUMENT;

PortControlBlock* Lookup(int32_t port) {
  // The entry table is fixed for the life of the driver: its lookup is read once.
  static const SiroloLookup lookup =
      reinterpret_cast<SiroloLookup>(LowGetPortTable()[SIROLO_ENTRY_LOOKUP]);
  return lookup(port);
}

int32_t GetPortConfig(int32_t port, PortControlBlock* area) { return LowGetPortConfig(port, area); }
int32_t SetPortConfig(int32_t port, const PortControlBlock* record) {
  return LowSetPortConfig(port, record);
}
int32_t ClosePort(int32_t port) { return LowClosePort(port); }
int32_t FlushBuffer(int32_t port, int32_t which) { return LowFlushBuffer(port, which); }
int32_t DtrOff(int32_t port) { return LowDtrOff(port); }
int32_t DtrOn(int32_t port) { return LowDtrOn(port); }
int32_t RtsOff(int32_t port) { return LowRtsOff(port); }
int32_t RtsOn(int32_t port) { return LowRtsOn(port); }
int32_t GetLineStatus(int32_t port, uint8_t* area) { return LowGetLineStatus(port, area); }
int32_t GetByte(int32_t port, uint8_t* byte) { return LowGetByte(port, byte); }
int32_t GetBlock(int32_t port, int32_t count, uint8_t* buffer) {
  return LowGetBlock(port, count, buffer);
}
int32_t PeekBlock(int32_t port, int32_t count, uint8_t* buffer) {
  return LowPeekBlock(port, count, buffer);
}
int32_t PutByte(int32_t port, const uint8_t* byte) { return LowPutByte(port, byte); }
int32_t PutBlock(int32_t port, int32_t count, const uint8_t* data) {
  return LowPutBlock(port, count, data);
}
int32_t TimerSet(int32_t ticks, TimerRecord* record) { return LowTimerSet(ticks, record); }
int32_t TimerCheck(TimerRecord* record) { return LowTimerCheck(record); }
int32_t TimerCheckBounded(TimerRecord* record, int64_t bound_us) {
  return SiroloTimerCheckBounded(record, bound_us);
}
int32_t GetTimerResolution() { return LowGetTimerResolution(); }
int32_t SetTimerResolution(int32_t milliseconds) { return LowSetTimerResolution(milliseconds); }
intptr_t GetUserSlot(int32_t port, int32_t slot) { return LowGetUserSlot(port, slot); }
int32_t SetUserSlot(int32_t port, int32_t slot, intptr_t value) {
  return LowSetUserSlot(port, slot, value);
}
void WakeWaiters() { SiroloWakeWaiters(); }

}  // namespace siro::low
