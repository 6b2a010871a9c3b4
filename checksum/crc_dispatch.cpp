// SiroCrc16 and SiroCrc32, and the one-time choice of the kernels behind them.
//
// The choice is made on the first call, from the processor's features and the SIRO_CRC_PATH
// environment switch, and kept for the life of the process (a function-local static, whose
// initialisation is thread-safe, published through an atomic pointer so that later calls pay one
// load). Inputs below a short limit go to the slicing kernels, which beat a carry-less-multiply
// kernel's fixed cost there.
#include <atomic>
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

// The short limits: where a carry-less-multiply kernel's fixed cost overtakes slicing's cost
// per byte, on this kind of machine (bench/checksum_bench --crossover).
constexpr CrcKernels kAllKernels[kCrcPathCount] = {
    {"table", Crc16Table, Crc32Table, 0, 0},
    {"slice", Crc16Slice, Crc32Slice, 0, 0},
#if SIRO_CRC_X86
    {"clmul128", Crc16Clmul128, Crc32Clmul128, 4, 3},
    {"clmul256", Crc16Clmul256, Crc32Clmul256, 4, 3},
    {"clmul512", Crc16Clmul512, Crc32Clmul512, 2, 2},
#else
    {"clmul128", nullptr, nullptr, 0, 0},  // x86 only
    {"clmul256", nullptr, nullptr, 0, 0},  // x86 only
    {"clmul512", nullptr, nullptr, 0, 0},  // x86 only
#endif
#if SIRO_CRC_ARM64
    {"pmull", Crc16Pmull, Crc32Pmull, 8, 8},  // not measured on hardware: the x86 limits' order
#else
    {"pmull", nullptr, nullptr, 0, 0},     // AArch64 only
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

CrcChoice Forced(CrcPath path, const CrcKernels& k) {
  return {path, k.crc16, k.crc32, 0, 0};
}

// The choice of this process, published once made.
std::atomic<const CrcChoice*> current_choice{nullptr};

[[gnu::noinline]] const CrcChoice& MakeCurrentChoice() {
  static const CrcChoice choice = ChooseCrcPath(std::getenv("SIRO_CRC_PATH"));
  current_choice.store(&choice, std::memory_order_release);
  return choice;
}

// The checksums by the choice, made first where it is not made yet: every branch ends in a
// tail call, so the exported functions below stay a few instructions long.
uint16_t Crc16By(const CrcChoice& choice, const uint8_t* data, size_t length) {
  if (length < choice.crc16_short_limit) return Crc16SliceUpdate(kCrc16Start, data, length);
  return choice.crc16(data, length);
}

uint32_t Crc32By(const CrcChoice& choice, const uint8_t* data, size_t length) {
  if (length < choice.crc32_short_limit) return Crc32SliceUpdate(kCrc32Start, data, length);
  return choice.crc32(data, length);
}

[[gnu::noinline]] uint16_t Crc16FirstCall(const uint8_t* data, size_t length) {
  return Crc16By(MakeCurrentChoice(), data, length);
}

[[gnu::noinline]] uint32_t Crc32FirstCall(const uint8_t* data, size_t length) {
  return Crc32By(MakeCurrentChoice(), data, length);
}

}  // namespace

const CrcKernels* KernelsFor(CrcPath path) {
  const int index = static_cast<int>(path);
  if (index < 0 || index >= kCrcPathCount || kAllKernels[index].crc16 == nullptr) return nullptr;
  if (path != CrcPath::kTable && path != CrcPath::kSlice && !ProcessorHas(path)) return nullptr;
  return &kAllKernels[index];
}

uint32_t AvailableCrcPaths() {
  uint32_t paths = 0;
  for (int i = 0; i < kCrcPathCount; ++i)
    if (KernelsFor(static_cast<CrcPath>(i)) != nullptr) paths |= 1u << i;
  return paths;
}

CrcChoice ChooseCrcPath(const char* forced, uint32_t available) {
  // Paths this build lacks are never there; table and slicing always are.
  for (int i = 0; i < kCrcPathCount; ++i)
    if (kAllKernels[i].crc16 == nullptr) available &= ~(1u << i);
  available |=
      (1u << static_cast<int>(CrcPath::kTable)) | (1u << static_cast<int>(CrcPath::kSlice));
  if (forced != nullptr) {
    for (int i = 0; i < kCrcPathCount; ++i) {
      if ((available >> i) & 1 && std::strcmp(forced, kAllKernels[i].name) == 0)
        return Forced(static_cast<CrcPath>(i), kAllKernels[i]);
    }
  }
  for (int i = kCrcPathCount - 1; i > static_cast<int>(CrcPath::kSlice); --i) {
    if ((available >> i) & 1) {
      const CrcKernels& k = kAllKernels[i];
      return {static_cast<CrcPath>(i), k.crc16, k.crc32, k.crc16_short_limit, k.crc32_short_limit};
    }
  }
  return Forced(CrcPath::kSlice, kAllKernels[static_cast<int>(CrcPath::kSlice)]);
}

CrcChoice ChooseCrcPath(const char* forced) {
  return ChooseCrcPath(forced, AvailableCrcPaths());
}

const CrcChoice& CurrentCrcChoice() {
  const CrcChoice* choice = current_choice.load(std::memory_order_acquire);
  return choice != nullptr ? *choice : MakeCurrentChoice();
}

}  // namespace siro::crc

extern "C" {

SIRO_API(uint16_t) SiroCrc16(int32_t length, const void* data) {
  using namespace siro::crc;
  if (length <= 0 || data == nullptr) return kCrc16Start;
  const auto* bytes = static_cast<const uint8_t*>(data);
  const CrcChoice* choice = current_choice.load(std::memory_order_acquire);
  if (choice == nullptr) return Crc16FirstCall(bytes, static_cast<size_t>(length));
  return Crc16By(*choice, bytes, static_cast<size_t>(length));
}

SIRO_API(uint32_t) SiroCrc32(int32_t length, const void* data) {
  using namespace siro::crc;
  if (length <= 0 || data == nullptr) return kCrc32Start;
  const auto* bytes = static_cast<const uint8_t*>(data);
  const CrcChoice* choice = current_choice.load(std::memory_order_acquire);
  if (choice == nullptr) return Crc32FirstCall(bytes, static_cast<size_t>(length));
  return Crc32By(*choice, bytes, static_cast<size_t>(length));
}

}  // extern "C"
