// The host's heap on Windows: moveable, zero-initialised blocks of the global heap, locked once at
// allocation and kept locked for their whole life, so that the address stays valid until the
// block is freed.
#include <windows.h>

#include <cstring>

#include "platform/heap.h"

namespace siro::host {

void* HeapAllocate(uint32_t size) {
  // A moveable block of 0 bytes would be allocated discarded, and could not be locked.
  SIZE_T bytes = size != 0 ? size : 1;
  HGLOBAL handle = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
  if (handle == nullptr) return nullptr;
  void* block = GlobalLock(handle);
  if (block == nullptr) {
    GlobalFree(handle);
    return nullptr;
  }
  std::memset(block, 0, bytes);
  return block;
}

bool HeapRelease(void* block) {
  HGLOBAL handle = GlobalHandle(block);
  if (handle == nullptr) return false;
  GlobalFree(handle);  // still locked: freeing ends the lock with the block
  return true;
}

}  // namespace siro::host
