#include "lowdriver/lowdriver.h"

#include <atomic>
#include <type_traits>

#include "lowdriver/extensions.h"
#include "sirolo.h"

namespace siro::low {

const int32_t kBadArgument = SIROLO_E_ARGUMENT;
const int32_t kNotOpen = SIROLO_E_NOT_OPEN;
static_assert(kPortCount == SIROLO_MAX_PORTS);

namespace {

// The test hook: nothing but one relaxed load while it is off.
std::atomic<bool> g_counting{false};
std::atomic<int64_t> g_calls{0};
// Zero matches no call, since the first one counted is number 1.
std::atomic<int64_t> g_fail_at{0};

// True when this call is the one to fail.
bool Fails() {
  if (!g_counting.load(std::memory_order_relaxed)) return false;
  // fetch_add gives the count before this call, so adding 1 yields its own number. After
  // FailCall(3) the old values run 0, 1, 2 and only the third call matches; later ones reach the
  // driver again but are still counted.
  return g_calls.fetch_add(1, std::memory_order_relaxed) + 1 ==
         g_fail_at.load(std::memory_order_relaxed);
}

constexpr int32_t kFailure = SIROLO_E_IO;

std::atomic<bool> g_pretend_no_extensions{false};

// The driver's extensions, as found when first asked, or none while a test pretends so.
const Extensions& Driver() {
  static const Extensions found = FindExtensions();
  static constexpr Extensions kNone{};
  return g_pretend_no_extensions.load(std::memory_order_relaxed) ? kNone : found;
}

}  // namespace

void PretendNoExtensions(bool absent) {
  g_pretend_no_extensions.store(absent, std::memory_order_relaxed);
}

// Stopping with 0 or a negative nth also clears the count, so read CallsMade first.
void FailCall(int64_t nth) {
  g_calls.store(0, std::memory_order_relaxed);
  g_fail_at.store(nth > 0 ? nth : 0, std::memory_order_relaxed);
  g_counting.store(nth > 0, std::memory_order_relaxed);
}

int64_t CallsMade() { return g_calls.load(std::memory_order_relaxed); }

LookupEntry DriverLookup() {
  static_assert(std::is_same_v<LookupEntry, SiroloLookup>);
  return reinterpret_cast<SiroloLookup>(LowGetPortTable()[SIROLO_ENTRY_LOOKUP]);
}

int32_t GetPortConfig(int32_t port, PortControlBlock* area) {
  return Fails() ? kFailure : LowGetPortConfig(port, area);
}
int32_t SetPortConfig(int32_t port, const PortControlBlock* record) {
  return Fails() ? kFailure : LowSetPortConfig(port, record);
}
int32_t ClosePort(int32_t port) { return Fails() ? kFailure : LowClosePort(port); }
int32_t FlushBuffer(int32_t port, int32_t which) {
  return Fails() ? kFailure : LowFlushBuffer(port, which);
}
int32_t DtrOff(int32_t port) { return Fails() ? kFailure : LowDtrOff(port); }
int32_t DtrOn(int32_t port) { return Fails() ? kFailure : LowDtrOn(port); }
int32_t RtsOff(int32_t port) { return Fails() ? kFailure : LowRtsOff(port); }
int32_t RtsOn(int32_t port) { return Fails() ? kFailure : LowRtsOn(port); }
int32_t GetLineStatus(int32_t port, uint8_t* area) {
  return Fails() ? kFailure : LowGetLineStatus(port, area);
}
int32_t GetByte(int32_t port, uint8_t* byte) { return Fails() ? kFailure : LowGetByte(port, byte); }
int32_t GetBlock(int32_t port, int32_t count, uint8_t* buffer) {
  return Fails() ? kFailure : LowGetBlock(port, count, buffer);
}
int32_t PeekBlock(int32_t port, int32_t count, uint8_t* buffer) {
  return Fails() ? kFailure : LowPeekBlock(port, count, buffer);
}
int32_t PutByte(int32_t port, const uint8_t* byte) {
  return Fails() ? kFailure : LowPutByte(port, byte);
}
int32_t PutBlock(int32_t port, int32_t count, const uint8_t* data) {
  return Fails() ? kFailure : LowPutBlock(port, count, data);
}
int32_t TimerSet(int32_t ticks, TimerRecord* record) { return LowTimerSet(ticks, record); }
int32_t TimerCheck(TimerRecord* record) { return LowTimerCheck(record); }
// Without the bounded check, the plain one: its idle sleep is the driver's own choice (none at
// all on a driver that only polls).
int32_t TimerCheckBounded(TimerRecord* record, int64_t bound_us) {
  const auto check = Driver().timer_check_bounded;
  return check != nullptr ? check(record, bound_us) : LowTimerCheck(record);
}
int32_t GetTimerResolution() { return LowGetTimerResolution(); }
int32_t SetTimerResolution(int32_t milliseconds) { return LowSetTimerResolution(milliseconds); }
intptr_t GetUserSlot(int32_t port, int32_t slot) {
  return Fails() ? -1 : LowGetUserSlot(port, slot);
}
int32_t SetUserSlot(int32_t port, int32_t slot, intptr_t value) {
  return Fails() ? kFailure : LowSetUserSlot(port, slot, value);
}
// Without it, nothing: the sleeping checks end by themselves, within the driver's idle bound.
void WakeWaiters() {
  if (const auto wake = Driver().wake_waiters) wake();
}

}  // namespace siro::low
