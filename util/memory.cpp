// The memory helpers over the host's heap (platform/heap.h), with a registry of live blocks so
// that a release of an address that is no block is refused instead of corrupting the heap: the C
// heap cannot tell, and the global heap's GlobalHandle is undefined for an address it never gave
// out. The registry's mutex stands where the host's heap lock would.
#include "util/memory.h"

#include <atomic>
#include <mutex>
#include <unordered_set>

#include "platform/heap.h"

namespace siro {
namespace {

struct Blocks {
  std::mutex mutex;
  std::unordered_set<const void*> live;
};

Blocks& All() {
  static auto* const blocks = new Blocks;  // never destroyed: ports may close during exit
  return *blocks;
}

std::atomic<int64_t> g_fail_countdown{0};
std::atomic<int64_t> g_asked{0};

bool ShouldFail() {
  int64_t n = g_fail_countdown.load(std::memory_order_relaxed);
  while (n > 0) {
    if (g_fail_countdown.compare_exchange_weak(n, n - 1, std::memory_order_relaxed))
      return n == 1;
  }
  return false;
}

}  // namespace

void* AllocateZeroedBlock(uint32_t size) {
  g_asked.fetch_add(1, std::memory_order_relaxed);
  if (ShouldFail()) return nullptr;
  // A block of 0 bytes still gets an address of its own, so that it can be told from no block.
  void* block = host::HeapAllocate(size);
  if (block == nullptr) return nullptr;
  Blocks& blocks = All();
  std::lock_guard lock(blocks.mutex);
  blocks.live.insert(block);
  return block;
}

int32_t ReleaseBlock(const void* address) {
  if (address == nullptr) return -1;
  Blocks& blocks = All();
  {
    std::lock_guard lock(blocks.mutex);
    if (blocks.live.erase(address) == 0) return -1;
  }
  host::HeapRelease(const_cast<void*>(address));
  return 0;
}

int64_t LiveBlocks() {
  Blocks& blocks = All();
  std::lock_guard lock(blocks.mutex);
  return static_cast<int64_t>(blocks.live.size());
}

void FailAllocation(int64_t nth) { g_fail_countdown.store(nth > 0 ? nth : 0); }

int64_t AllocationsAsked() { return g_asked.load(std::memory_order_relaxed); }

}  // namespace siro
