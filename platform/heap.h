// The host's heap as the memory helpers use it: platform/posix_heap.cpp over the C heap,
// platform/win32_heap.cpp over the Windows global heap.
#pragma once

#include <cstdint>

namespace siro::host {

// A zero-filled block of size bytes that stays at its address until released, or null when memory
// is exhausted. A block of 0 bytes still takes one, so that it has an address of its own.
void* HeapAllocate(uint32_t size);

// Gives back a block of HeapAllocate: false (nothing done) when the host knows no block there.
bool HeapRelease(void* block);

}  // namespace siro::host
