// SiroCrc16 and SiroCrc32, and the one-time choice of the kernels behind them.
//
// The choice is made on the first call, from the processor's features and the SIRO_CRC_PATH
// environment switch, and kept for the life of the process (a function-local static: its
// initialisation is thread-safe). Inputs below a short limit go to the slicing kernels, which
// beat a carry-less-multiply kernel's fixed cost there.
#include <cstdlib>
#include <cstring>

#include "checksum/crc.h"
#include "siro.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define SIRO_CRC_X86 1
#elif defined(__aarch64__)
#define SIRO_CRC_ARM64 1
#if defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif
#endif

namespace siro::crc {

namespace {

uint16_t Crc16Table(const uint8_t* data, size_t length) {
  return Crc16TableUpdate(kCrc16Start, data, length);
}
uint32_t Crc32Table(const uint8_t* data, size_t length) {
  return Crc32TableUpdate(kCrc32Start, data, length);
}
uint16_t Crc16Slice(const uint8_t* data, size_t length) {
  return Crc16SliceUpdate(kCrc16Start, data, length);
}
uint32_t Crc32Slice(const uint8_t* data, size_t length) {
  return Crc32SliceUpdate(kCrc32Start, data, length);
}

constexpr CrcKernels kAllKernels[kCrcPathCount] = {
    {"table", Crc16Table, Crc32Table},          {"slice", Crc16Slice, Crc32Slice},
#if SIRO_CRC_X86
    {"clmul128", Crc16Clmul128, Crc32Clmul128}, {"clmul256", Crc16Clmul256, Crc32Clmul256},
    {"clmul512", Crc16Clmul512, Crc32Clmul512},
#else
    {"clmul128", nullptr, nullptr},    {"clmul256", nullptr, nullptr},
    {"clmul512", nullptr, nullptr},
#endif
#if SIRO_CRC_ARM64
    {"pmull", Crc16Pmull, Crc32Pmull},
#else
    {"pmull", nullptr, nullptr},
#endif
};

#if SIRO_CRC_X86
// Features in use only when the processor has them and the system saves their registers.
bool ProcessorHas(CrcPath path) {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool pclmul = (c >> 1) & 1, sse41 = (c >> 19) & 1, osxsave = (c >> 27) & 1;
  if (path == CrcPath::kClmul128) return pclmul && sse41;
  if (!pclmul || !osxsave || !__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool avx2 = (b >> 5) & 1, avx512f = (b >> 16) & 1, avx512bw = (b >> 30) & 1,
             avx512vl = (b >> 31) & 1, vpclmul = (c >> 10) & 1;
  unsigned lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  const bool ymm_saved = (lo & 0x6) == 0x6, zmm_saved = (lo & 0xE6) == 0xE6;
  if (path == CrcPath::kClmul256) return avx2 && vpclmul && ymm_saved;
  if (path == CrcPath::kClmul512) return avx512f && avx512bw && avx512vl && vpclmul && zmm_saved;
  return false;
}
#elif SIRO_CRC_ARM64
bool ProcessorHas(CrcPath path) {
  if (path != CrcPath::kPmull) return false;
#if defined(__linux__)
  return (getauxval(AT_HWCAP) & HWCAP_PMULL) != 0;
#elif defined(__APPLE__) || defined(__ARM_FEATURE_CRYPTO) || defined(__ARM_FEATURE_AES)
  return true;
#else
  return false;
#endif
}
#else
bool ProcessorHas(CrcPath) {
  return false;
}
#endif

// Lengths from which the carry-less-multiply kernels beat slicing (measured by
// bench/checksum_bench).
constexpr size_t kCrc16ShortLimit = 16;
constexpr size_t kCrc32ShortLimit = 16;

}  // namespace

const CrcKernels* KernelsFor(CrcPath path) {
  const int index = static_cast<int>(path);
  if (index < 0 || index >= kCrcPathCount || kAllKernels[index].crc16 == nullptr) return nullptr;
  if (path != CrcPath::kTable && path != CrcPath::kSlice && !ProcessorHas(path)) return nullptr;
  return &kAllKernels[index];
}

CrcChoice ChooseCrcPath(const char* forced) {
  if (forced != nullptr) {
    for (int i = 0; i < kCrcPathCount; ++i) {
      const CrcKernels* kernels = KernelsFor(static_cast<CrcPath>(i));
      if (kernels != nullptr && std::strcmp(forced, kernels->name) == 0)
        return {static_cast<CrcPath>(i), kernels, 0, 0};
    }
  }
  for (int i = kCrcPathCount - 1; i >= 0; --i) {
    const CrcKernels* kernels = KernelsFor(static_cast<CrcPath>(i));
    if (kernels == nullptr) continue;
    if (i == static_cast<int>(CrcPath::kSlice) || i == static_cast<int>(CrcPath::kTable))
      return {CrcPath::kSlice, kernels, 0, 0};
    return {static_cast<CrcPath>(i), kernels, kCrc16ShortLimit, kCrc32ShortLimit};
  }
  return {CrcPath::kSlice, &kAllKernels[1], 0, 0};
}

const CrcChoice& CurrentCrcChoice() {
  static const CrcChoice choice = ChooseCrcPath(std::getenv("SIRO_CRC_PATH"));
  return choice;
}

}  // namespace siro::crc

extern "C" {

SIRO_API(uint16_t) SiroCrc16(int32_t length, const void* data) {
  if (length <= 0 || data == nullptr) return siro::crc::kCrc16Start;
  const auto& choice = siro::crc::CurrentCrcChoice();
  const auto* bytes = static_cast<const uint8_t*>(data);
  const auto size = static_cast<size_t>(length);
  if (size < choice.crc16_short_limit)
    return siro::crc::Crc16SliceUpdate(siro::crc::kCrc16Start, bytes, size);
  return choice.kernels->crc16(bytes, size);
}

SIRO_API(uint32_t) SiroCrc32(int32_t length, const void* data) {
  if (length <= 0 || data == nullptr) return siro::crc::kCrc32Start;
  const auto& choice = siro::crc::CurrentCrcChoice();
  const auto* bytes = static_cast<const uint8_t*>(data);
  const auto size = static_cast<size_t>(length);
  if (size < choice.crc32_short_limit)
    return siro::crc::Crc32SliceUpdate(siro::crc::kCrc32Start, bytes, size);
  return choice.kernels->crc32(bytes, size);
}

}  // extern "C"
