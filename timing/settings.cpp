// The per-port timing settings kept in the extension: time-out, pace time, time-out function and
// the special-behaviour bits (type 0 of SetSpecialBehavior sets the terminator set instead).
#include "lowdriver/lowdriver.h"
#include "port/port.h"

using siro::FindExtension;

namespace {

// The getters return this when the port has no extension; the setters and SetSpecialBehavior
// report the same case as -1.
constexpr int32_t kNotOpenSetting = 0xFFFF;

// Indexed by the type argument, so type 3 picks SIRO_FLAG_YIELD. Entry 0 only keeps the indexes
// aligned, since type 0 returns before the lookup.
constexpr uint32_t kBehaviourBits[] = {0, SIRO_FLAG_NO_PUMP, SIRO_FLAG_NEVER_EXPIRE,
                                       SIRO_FLAG_YIELD, SIRO_FLAG_SLEEP};

}  // namespace

extern "C" {

// SIRO_NO_PORT is accepted and stores nothing. SiroSetTime copies the function into each timer
// record as it starts, so a wait already running keeps the one it began with.
SIRO_API(int32_t) SiroSetTimeoutFunction(int32_t port, SiroTimeoutFunction function) {
  if (port == SIRO_NO_PORT) return 0;
  PortExtension* ext = FindExtension(port);
  if (ext == nullptr) return -1;
  ext->timeout_function = function;
  return 0;
}

SIRO_API(int32_t) GetTimeout(int32_t port) {
  PortExtension* ext = FindExtension(port);
  return ext != nullptr ? ext->timeout : kNotOpenSetting;
}

SIRO_API(int32_t) SetTimeout(int32_t port, int32_t ticks) {
  PortExtension* ext = FindExtension(port);
  if (ext == nullptr) return -1;
  ext->timeout = ticks;
  return 0;
}

SIRO_API(int32_t) GetPaceTime(int32_t port) {
  PortExtension* ext = FindExtension(port);
  return ext != nullptr ? ext->pace_time : kNotOpenSetting;
}

SIRO_API(int32_t) SetPaceTime(int32_t port, int32_t ticks) {
  PortExtension* ext = FindExtension(port);
  if (ext == nullptr) return -1;
  ext->pace_time = ticks;
  return 0;
}

SIRO_API(int32_t)
SetSpecialBehavior(int32_t port, int32_t type, int32_t value, const void* pointer) {
  PortExtension* ext = FindExtension(port);
  if (ext == nullptr) return -1;
  // The cast turns a negative type into a large number, so one comparison keeps both -1 and 5 from
  // indexing the table.
  if (static_cast<uint32_t>(type) > 4) return -1;
  if (type == 0) {
    ext->terminator_count = value;
    // Only the pointer is kept, so the caller's terminators must outlive their use by the port.
    ext->terminators = static_cast<const unsigned char*>(pointer);
    return 0;
  }
  const uint32_t bit = kBehaviourBits[type];
  if (value == 0) {
    siro::ClearFlags(ext, bit);
  } else if (value == 1) {
    siro::SetFlags(ext, bit);
  } else {
    return -2;
  }
  return 0;
}

}  // extern "C"
