// The process-wide barrier of call_guard.h on Linux: membarrier's private expedited command,
// which runs a full barrier on every processor that runs a thread of this process.
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "driver/core/call_guard.h"

namespace sirolo {
namespace {

long Membarrier(int command) { return syscall(__NR_membarrier, command, 0, 0); }

}  // namespace

bool PrepareHeavyBarrier() {
  const long commands = Membarrier(MEMBARRIER_CMD_QUERY);
  if (commands < 0 || (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
  return Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
}

bool HeavyBarrier() {
  if (Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return true;
  // A process that has not registered (a child, should the kernel not carry the registration
  // over a fork) registers now; a kernel that refuses both still has the global command, slower
  // but needing no registration.
  if (errno == EPERM && Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0 &&
      Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0)
    return true;
  return Membarrier(MEMBARRIER_CMD_GLOBAL) == 0;
}

}  // namespace sirolo
