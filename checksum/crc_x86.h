// Pieces shared by the x86 carry-less-multiply kernels: the 128-bit lane fold, the final
// Barrett reductions and the short-input kernel. Each function carries the target features it
// needs, so that the rest of the library builds for any x86 processor; a kernel built for more
// features may inline these.
#pragma once

#include <immintrin.h>

#include <cstring>

#include "checksum/crc.h"
#include "checksum/crc_fold.h"

#define SIRO_CRC_TARGET_128 __attribute__((target("pclmul,sse4.1")))
#define SIRO_CRC_TARGET_256 __attribute__((target("avx2,pclmul,vpclmulqdq")))
#define SIRO_CRC_TARGET_512 \
  __attribute__((target("avx512f,avx512bw,avx512vl,avx2,pclmul,vpclmulqdq")))
#define SIRO_CRC_INLINE_128 SIRO_CRC_TARGET_128 __attribute__((always_inline)) inline

namespace siro::crc::x86 {

// Byte i of each 16-byte lane from byte 15 - i: the natural order CRC-16 works in.
SIRO_CRC_INLINE_128 __m128i ReverseBytes() {
  return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

SIRO_CRC_INLINE_128 __m128i Pair(const FoldPair& pair) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(&pair));
}

// A lane carried forward by the distance of its constants.
SIRO_CRC_INLINE_128 __m128i Fold(__m128i lane, __m128i pair) {
  return _mm_xor_si128(_mm_clmulepi64_si128(lane, pair, 0x00),
                       _mm_clmulepi64_si128(lane, pair, 0x11));
}

// W mod P for the natural W ≡ M of degree < 80: with A = floor(W / x^16), the quotient is
// floor(A·floor(x^80/P) / x^64) = A + high half of A·mu.
SIRO_CRC_INLINE_128 uint16_t Crc16Reduce(__m128i w) {
  const __m128i k = _mm_set_epi64x(static_cast<long long>(kCrc16Fold.poly),
                                   static_cast<long long>(kCrc16Fold.mu));
  __m128i a = _mm_srli_si128(w, 2);
  __m128i q = _mm_xor_si128(a, _mm_srli_si128(_mm_clmulepi64_si128(a, k, 0x00), 8));
  __m128i r = _mm_xor_si128(w, _mm_clmulepi64_si128(q, k, 0x10));
  return static_cast<uint16_t>(_mm_cvtsi128_si32(r));
}

// The register for the reflected W ≡ M·x^32 of degree < 96 (its first 32 bits, the terms from
// x^127 down, are not read): the same reduction with floor(x^96/P), where the reflected product
// of A and mu comes out one place short, hence the shift.
SIRO_CRC_INLINE_128 uint32_t Crc32Reduce(__m128i w) {
  const __m128i k = _mm_set_epi64x(static_cast<long long>(kCrc32Fold.poly),
                                   static_cast<long long>(kCrc32Fold.mu));
  __m128i a = _mm_srli_si128(w, 4);
  __m128i q = _mm_xor_si128(a, _mm_slli_epi64(_mm_clmulepi64_si128(a, k, 0x00), 1));
  __m128i r = _mm_clmulepi64_si128(q, k, 0x10);
  return static_cast<uint32_t>(_mm_extract_epi32(w, 3) ^ _mm_extract_epi32(r, 2));
}

// The last 1..16 bytes of a message at the end of a lane, zeros before them, read with loads
// that stay inside the message (a copy to a buffer would stall the load after it).
SIRO_CRC_INLINE_128 __m128i LoadLastLane(const uint8_t* data, size_t length) {
  if (length == 16) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
  uint64_t lo = 0, hi;
  if (length >= 8) {
    std::memcpy(&hi, data + length - 8, 8);
    if (length > 8) {
      std::memcpy(&lo, data, 8);
      lo <<= 8 * (16 - length);
    }
  } else if (length >= 4) {
    uint32_t first, last;
    std::memcpy(&first, data, 4);
    std::memcpy(&last, data + length - 4, 4);
    hi = (uint64_t{last} << 32) | (uint64_t{first} << (8 * (8 - length)));
  } else {
    hi = uint64_t{data[length - 1]} << 56;
    if (length >= 2) hi |= uint64_t{data[length - 2]} << 48;
    if (length == 3) hi |= uint64_t{data[0]} << 40;
  }
  return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
}

// The first 16 bytes of a message moved up by lead (0..15) bytes, zeros below them.
SIRO_CRC_INLINE_128 __m128i LoadShiftedUp(const uint8_t* data, size_t lead) {
  alignas(16) static constexpr uint8_t kShift[32] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                                     0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                                     0,    1,    2,    3,    4,    5,    6,    7,
                                                     8,    9,    10,   11,   12,   13,   14,   15};
  const __m128i mask = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kShift + 16 - lead));
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data)), mask);
}

// The checksums of a message of 1..16 bytes in one lane (as LoadLastLane gives it). Its last half
// L needs no product: for CRC-16 W = H·(x^64 mod P) + L, and for CRC-32 W = H·(x^96 mod P) +
// L·x^32, a shift; a message of at most 8 bytes has no H at all.
SIRO_CRC_INLINE_128 uint16_t Crc16OneLane(__m128i lane, size_t length) {
  lane = _mm_shuffle_epi8(lane, ReverseBytes());
  if (length <= 8) return Crc16Reduce(lane);
  const __m128i w = _mm_clmulepi64_si128(lane, Pair(kCrc16Fold.lanes[15]), 0x11);
  return Crc16Reduce(_mm_xor_si128(w, _mm_move_epi64(lane)));
}

SIRO_CRC_INLINE_128 uint32_t Crc32OneLane(__m128i lane, size_t length) {
  const int start = static_cast<int>(kCrc32StartAtEnd.at_end[length]);
  lane = _mm_xor_si128(lane, _mm_set_epi32(start, 0, 0, 0));
  const __m128i shifted = _mm_srli_si128(lane, 4);  // L·x^32; its low 32 bits are not read
  if (length <= 8) return Crc32Reduce(shifted);
  const __m128i w = _mm_clmulepi64_si128(lane, Pair(kCrc32Fold.lanes[15]), 0x00);
  return Crc32Reduce(_mm_xor_si128(w, shifted));
}

}  // namespace siro::crc::x86
