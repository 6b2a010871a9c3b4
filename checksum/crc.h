// The checksum kernels behind SiroCrc16 and SiroCrc32, and the one-time choice among them.
//
// Every kernel gives exactly the byte-table result for any length and any alignment; kernels
// differ only in speed and in the processor features they need. All are pure functions of their
// arguments, and the choice is made once, thread-safely: any thread may call anything here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace siro::crc {

// The CRC-16 register is the remainder of the message bits so far modulo x^16 + x^12 + x^5 + 1
// (starting at 0, no augmentation); the CRC-32 register is the reflected register over
// 0xEDB88320, starting at 0xFFFFFFFF, with no final inversion.
constexpr uint16_t kCrc16Start = 0;
constexpr uint32_t kCrc32Start = 0xFFFFFFFFu;

// The byte tables that define both checksums, and one byte-at-a-time step each.
extern const std::array<uint16_t, 256> kCrc16Table;
extern const std::array<uint32_t, 256> kCrc32Table;

// The running registers carried over length more bytes. These two are the definition; every
// other kernel is tested against them.
uint16_t Crc16TableUpdate(uint16_t crc, const uint8_t* data, size_t length);
uint32_t Crc32TableUpdate(uint32_t crc, const uint8_t* data, size_t length);

// The same, eight bytes a step (portable, any processor).
uint16_t Crc16SliceUpdate(uint16_t crc, const uint8_t* data, size_t length);
uint32_t Crc32SliceUpdate(uint32_t crc, const uint8_t* data, size_t length);

// The ways to compute a checksum, slowest first. kTable and kSlice exist everywhere; the
// carry-less-multiply paths need their processor features.
enum class CrcPath : int { kTable, kSlice, kClmul128, kClmul256, kClmul512, kPmull };
constexpr int kCrcPathCount = 6;

// Whole-message kernels of one path: the checksum of length bytes (length >= 1) from the start
// registers above.
struct CrcKernels {
  const char* name;  // the name the SIRO_CRC_PATH switch uses
  uint16_t (*crc16)(const uint8_t* data, size_t length);
  uint32_t (*crc32)(const uint8_t* data, size_t length);
  // Below these lengths slicing is faster than this path (measured by bench/checksum_bench).
  size_t crc16_short_limit;
  size_t crc32_short_limit;
};

// The kernels of a path, or null when this build or this processor lacks it.
const CrcKernels* KernelsFor(CrcPath path);

// What SiroCrc16 and SiroCrc32 run: inputs shorter than the limits go to the slicing kernels,
// the rest to crc16 and crc32.
struct CrcChoice {
  CrcPath path;
  uint16_t (*crc16)(const uint8_t* data, size_t length);
  uint32_t (*crc32)(const uint8_t* data, size_t length);
  size_t crc16_short_limit;
  size_t crc32_short_limit;
};

// The choice for a value of SIRO_CRC_PATH (null when unset). A named path that the processor
// or build lacks, and an unknown name, leave the automatic choice: the widest path at hand,
// with the slicing kernels for the short inputs where they are faster. A forced path runs every
// length itself.
CrcChoice ChooseCrcPath(const char* forced);

// The same on a processor that has the paths of the bit mask available (bit i for path i), for
// tests of what a processor without them would get; paths this build lacks never count.
CrcChoice ChooseCrcPath(const char* forced, uint32_t available);

// The bit mask of the paths this processor and build have.
uint32_t AvailableCrcPaths();

// The choice made on first use from the environment, fixed for the life of the process.
const CrcChoice& CurrentCrcChoice();

// The kernels of each path, defined where the path is built (null where it is not).
uint16_t Crc16Clmul128(const uint8_t* data, size_t length);
uint32_t Crc32Clmul128(const uint8_t* data, size_t length);
uint16_t Crc16Clmul256(const uint8_t* data, size_t length);
uint32_t Crc32Clmul256(const uint8_t* data, size_t length);
uint16_t Crc16Clmul512(const uint8_t* data, size_t length);
uint32_t Crc32Clmul512(const uint8_t* data, size_t length);
uint16_t Crc16Pmull(const uint8_t* data, size_t length);
uint32_t Crc32Pmull(const uint8_t* data, size_t length);

}  // namespace siro::crc
