// The memory helpers through which every block of the library is allocated and released.
//
// A block is zero-filled and stays at its address until released. Any thread may call these.
// The live-block count and the allocation-failure switch exist for tests: a fixture proves at its
// end that nothing leaked, and a test can make the n-th allocation from now fail.
#pragma once

#include <cstdint>

namespace siro {

// A zero-filled block of size bytes, or null when memory is exhausted.
void* AllocateZeroedBlock(uint32_t size);

// Releases a block: 0, or -1 (and nothing happens) when address is not that of a live block,
// null included.
int32_t ReleaseBlock(const void* address);

// Blocks allocated and not yet released.
int64_t LiveBlocks();

// Makes the nth allocation from now fail (1: the next one); 0 cancels.
void FailAllocation(int64_t nth);

// Allocations asked for since the process began, failed ones included.
int64_t AllocationsAsked();

}  // namespace siro
