// The process-wide barrier of call_guard.h on Windows: none is relied on (wine's
// FlushProcessWriteBuffers cannot be counted on to be one), so data calls fence themselves.
#include "driver/core/call_guard.h"

namespace sirolo {

bool PrepareHeavyBarrier() { return false; }

bool HeavyBarrier() { return false; }

}  // namespace sirolo
