// The host's heap on POSIX: the C heap.
#include <cstdlib>

#include "platform/heap.h"

namespace siro::host {

void* HeapAllocate(uint32_t size) {
  return std::calloc(size != 0 ? size : 1, 1);
}

bool HeapRelease(void* block) {
  std::free(block);
  return true;
}

}  // namespace siro::host
