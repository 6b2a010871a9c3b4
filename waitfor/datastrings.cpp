// Registered data strings: a per-port list of binary patterns, kept in the driver's user slot 2,
// with every string copied into one packed block laid out as the pattern table and length table
// that the fixed waits take: the lengths (then a 0), the pointers (then a null), the bytes.
//
// A wait on the registered strings works on a copy of the block made when it starts, so that a
// message handler that registers or clears strings during the wait (or closes the port) never
// pulls the block from under it; the wait looks for the strings registered when it began.
//
// The index a string is given skips 28, the value that WaitForDataSetString gives when memory ran
// out: the k-th string in the block has index k below 28 and k + 1 from there on.
#include <cstddef>
#include <cstring>

#include "lowdriver/lowdriver.h"
#include "port/port.h"
#include "util/memory.h"

namespace siro {
namespace {

constexpr int32_t kListSlot = 2;

// Offsets of the parts of a packed block for count strings; pointers are aligned for their size.
struct PackedLayout {
  size_t pointers_at;
  size_t bytes_at;

  explicit PackedLayout(int32_t count) {
    size_t entries = static_cast<size_t>(count) + 2;
    size_t lengths_size = entries * sizeof(int32_t);
    pointers_at = (lengths_size + alignof(const unsigned char*) - 1) /
                  alignof(const unsigned char*) * alignof(const unsigned char*);
    bytes_at = pointers_at + entries * sizeof(const unsigned char*);
  }
};

struct Packed {
  int32_t* lengths;
  const unsigned char** pointers;
};

// Builds a packed block of the count strings given, followed by extra (when extra_length >= 0).
// Null when memory ran out or the block would not fit in 32 bits.
Packed Pack(const int32_t* lengths, const unsigned char* const* pointers, int32_t count,
            const unsigned char* extra, int32_t extra_length) {
  const int32_t total = count + (extra_length >= 0 ? 1 : 0);
  PackedLayout layout(total);
  uint64_t size = layout.bytes_at;
  for (int32_t k = 0; k < count; ++k) size += static_cast<uint32_t>(lengths[k]);
  if (extra_length > 0) size += static_cast<uint32_t>(extra_length);
  if (size > UINT32_MAX) return {nullptr, nullptr};
  auto* block = static_cast<unsigned char*>(AllocateZeroedBlock(static_cast<uint32_t>(size)));
  if (block == nullptr) return {nullptr, nullptr};
  Packed packed{reinterpret_cast<int32_t*>(block),
                reinterpret_cast<const unsigned char**>(block + layout.pointers_at)};
  unsigned char* next = block + layout.bytes_at;
  auto place = [&](int32_t k, const unsigned char* data, int32_t length) {
    packed.lengths[k] = length;
    packed.pointers[k] = next;
    if (length > 0) std::memcpy(next, data, static_cast<size_t>(length));
    next += length;
  };
  for (int32_t k = 0; k < count; ++k) place(k, pointers[k], lengths[k]);
  if (extra_length >= 0) place(count, extra, extra_length);
  packed.lengths[total] = 0;
  packed.pointers[total] = nullptr;
  return packed;
}

// The port's list, or null with *code set: -1 when the slot cannot be read or holds no list.
DataStringList* ListOf(int32_t port) {
  intptr_t slot = low::GetUserSlot(port, kListSlot);
  if (slot == -1 || slot == 0) return nullptr;
  return reinterpret_cast<DataStringList*>(slot);
}

// The index the string at position k of the block is known by.
int32_t IndexOf(int32_t k) {
  return k < SIRO_NO_MEMORY ? k : k + 1;
}

using FixedWait = int32_t(SIRO_CALL*)(int32_t, int32_t, const unsigned char*,
                                      const unsigned char* const*, int32_t, const int32_t*);

int32_t WaitOnCopy(int32_t port, int32_t ticks, FixedWait wait) {
  DataStringList* list = ListOf(port);
  if (list == nullptr || list->count <= 0) return -1;
  Packed copy = Pack(list->lengths, list->pointers, list->count, nullptr, -1);
  if (copy.lengths == nullptr) return -1;
  static const unsigned char kNothing = 0;
  int32_t result = wait(port, ticks, &kNothing, copy.pointers, 0, copy.lengths);
  ReleaseBlock(copy.lengths);
  return result >= 0 ? IndexOf(result) : -1;
}

}  // namespace
}  // namespace siro

using siro::ListOf;

extern "C" {

SIRO_API(int32_t) WaitForDataSetString(int32_t port, const unsigned char* data, int32_t length) {
  intptr_t slot = siro::low::GetUserSlot(port, siro::kListSlot);
  if (slot == -1 || length < 0 || (data == nullptr && length > 0)) return -1;
  auto* list = reinterpret_cast<DataStringList*>(slot);
  const bool new_list = list == nullptr;
  if (new_list) {
    list = static_cast<DataStringList*>(siro::AllocateZeroedBlock(sizeof(DataStringList)));
    if (list == nullptr) return SIRO_NO_MEMORY;
    list->count = 0;
    list->lengths = nullptr;
    if (siro::low::SetUserSlot(port, siro::kListSlot, reinterpret_cast<intptr_t>(list)) != 0) {
      siro::ReleaseBlock(list);
      return -1;
    }
    siro::KeepDataStrings(port, list);
  }
  const int32_t n = list->count;
  siro::Packed packed = siro::Pack(list->lengths, list->pointers, n, data, length);
  if (packed.lengths == nullptr) {
    // A failure leaves the port as it was: without a list, when it had none. Should the slot not
    // take the reset, the empty list stays where the slot points (and noted, so that the close
    // releases it): releasing it would leave the slot pointing at freed memory.
    if (new_list && siro::low::SetUserSlot(port, siro::kListSlot, 0) == 0) {
      siro::ForgetDataStrings(port, list);
      siro::ReleaseBlock(list);
    }
    return SIRO_NO_MEMORY;
  }
  if (n != 0) siro::ReleaseBlock(list->lengths);
  list->lengths = packed.lengths;
  list->pointers = packed.pointers;
  list->count = n + 1;
  return siro::IndexOf(n);
}

SIRO_API(int32_t) WaitForDataClearStrings(int32_t port) {
  DataStringList* list = ListOf(port);
  if (list == nullptr) return -1;
  if (list->count == 0) return 1;
  list->count = 0;
  siro::ReleaseBlock(list->lengths);
  list->lengths = nullptr;
  return 0;
}

SIRO_API(int32_t) WaitForData(int32_t port, int32_t ticks) {
  return siro::WaitOnCopy(port, ticks, &WaitForTableFixed);
}

SIRO_API(int32_t) WaitForDataPeek(int32_t port, int32_t ticks) {
  return siro::WaitOnCopy(port, ticks, &WaitForPeekTableFixed);
}

}  // extern "C"
