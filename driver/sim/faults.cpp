// Fault injection: "fail the next N calls of this operation on this port with code C".
//
// The operations ask TakeFault on every call, so the common case (nothing pending anywhere) is a
// single relaxed load.
#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "driver/core/fork.h"
#include "driver/core/port.h"
#include "sirolo.h"

namespace sirolo {
namespace {

struct Fault {
  int32_t skip;  // calls that still succeed before the first failure
  int32_t remaining;
  int32_t code;
};

struct Faults {
  std::mutex mutex;
  std::map<std::pair<int32_t, int32_t>, Fault> pending;
};

Faults& All() {
  static Faults* const faults = new Faults;  // never destroyed: asked until the process ends
  return *faults;
}

bool IsFaultableOp(int32_t op) {
  switch (op) {
    case SIROLO_OP_CLOSE_PORT:
    case SIROLO_OP_DTR_OFF:
    case SIROLO_OP_DTR_ON:
    case SIROLO_OP_FLUSH_BUFFER:
    case SIROLO_OP_GET_BYTE:
    case SIROLO_OP_GET_BLOCK:
    case SIROLO_OP_GET_PORT_CONFIG:
    case SIROLO_OP_GET_LINE_STATUS:
    case SIROLO_OP_PUT_BYTE:
    case SIROLO_OP_PUT_BLOCK:
    case SIROLO_OP_RTS_OFF:
    case SIROLO_OP_RTS_ON:
    case SIROLO_OP_SET_PORT_CONFIG:
    case SIROLO_OP_PEEK_BLOCK:
    case SIROLO_OP_GET_USER_SLOT:
      return true;
    default:
      return false;
  }
}

}  // namespace

void LockFaultsForFork() { All().mutex.lock(); }
void UnlockFaultsAfterFork() { All().mutex.unlock(); }

std::atomic<int32_t> g_faults_pending{0};

int32_t TakePendingFault(int32_t port, int32_t op) {
  Faults& faults = All();
  std::lock_guard lock(faults.mutex);
  auto it = faults.pending.find({port, op});
  if (it == faults.pending.end()) return 0;
  if (it->second.skip > 0) {
    --it->second.skip;
    return 0;
  }
  int32_t code = it->second.code;
  g_faults_pending.fetch_sub(1, std::memory_order_relaxed);
  if (--it->second.remaining == 0) faults.pending.erase(it);
  return code;
}

}  // namespace sirolo

extern "C" {

SIROLO_API(int32_t) SiroloFailNext(int32_t port, int32_t op, int32_t count, int32_t code) {
  return SiroloFailLater(port, op, 0, count, code);
}

SIROLO_API(int32_t)
SiroloFailLater(int32_t port, int32_t op, int32_t after, int32_t count, int32_t code) {
  if (sirolo::FindPort(port) == nullptr || !sirolo::IsFaultableOp(op) || count < 0 || after < 0 ||
      (count > 0 && code == 0))
    return SIROLO_E_ARGUMENT;
  sirolo::Faults& faults = sirolo::All();
  std::lock_guard lock(faults.mutex);
  auto key = std::make_pair(port, op);
  if (auto it = faults.pending.find(key); it != faults.pending.end()) {
    sirolo::g_faults_pending.fetch_sub(it->second.remaining, std::memory_order_relaxed);
    faults.pending.erase(it);
  }
  if (count > 0) {
    faults.pending[key] = sirolo::Fault{after, count, code};
    sirolo::g_faults_pending.fetch_add(count, std::memory_order_relaxed);
  }
  return 0;
}

SIROLO_API(void) SiroloFailClear(void) {
  sirolo::Faults& faults = sirolo::All();
  std::lock_guard lock(faults.mutex);
  faults.pending.clear();
  sirolo::g_faults_pending.store(0, std::memory_order_relaxed);
}

}  // extern "C"
