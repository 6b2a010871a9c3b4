// The driver's operations beyond its ordinal table, which the library uses where the driver has
// them and does without where it has not: a driver that offers the ordinal table alone serves the
// library as well, its waits checking the plain timer.
//
// Looked up once, from the driver the library was loaded with (lowdriver/<host>_extensions.cpp);
// read from any thread.
#pragma once

#include <cstdint>

#include "siro_records.h"

namespace siro::low {

// Members are null where the driver lacks the operation.
struct Extensions {
  // LowTimerCheck whose idle sleep lasts at most bound_us.
  int32_t(SIRO_CALL* timer_check_bounded)(TimerRecord* record, int64_t bound_us);
  // Ends every sleeping timer check, and keeps the next check of every running timer awake.
  void(SIRO_CALL* wake_waiters)(void);
};

// What the loaded driver offers. Called once.
Extensions FindExtensions();

}  // namespace siro::low
