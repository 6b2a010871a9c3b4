// The 256-bit carry-less-multiply kernels (VPCLMULQDQ, AVX2): four registers of two lanes each.
#if defined(__x86_64__) || defined(__i386__)

#include "checksum/crc_x86.h"

namespace siro::crc {

namespace {

using namespace x86;

template <bool kNatural>
SIRO_CRC_TARGET_256 inline __m256i Load(const uint8_t* p) {
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  if constexpr (kNatural) v = _mm256_shuffle_epi8(v, _mm256_broadcastsi128_si256(ReverseBytes()));
  return v;
}

SIRO_CRC_TARGET_256 inline __m256i Fold(__m256i x, __m256i pairs) {
  return _mm256_xor_si256(_mm256_clmulepi64_epi128(x, pairs, 0x00),
                          _mm256_clmulepi64_epi128(x, pairs, 0x11));
}

// Two lane constants, for the lanes m and m + 1 of FoldConstants::lanes.
SIRO_CRC_TARGET_256 inline __m256i Lanes(const FoldConstants& k, size_t m) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(&k.lanes[m]));
}

// W of crc_fold.h for 17 bytes or more: a first window of four registers with the first 1..128
// bytes at its end, then whole windows of 128 bytes.
template <bool kNatural>
SIRO_CRC_TARGET_256 __m128i FoldMessage(const uint8_t* data, size_t length) {
  const FoldConstants& k = kNatural ? kCrc16Fold : kCrc32Fold;
  const size_t head = (length - 1) % 128 + 1;
  const size_t regs = (head + 31) / 32;  // registers of the first window that hold bytes
  const size_t lead = 32 * regs - head;
  // The first of them from the first 16 bytes moved up and, when they reach it, the bytes in
  // place; the others are read in place.
  __m128i low = _mm_setzero_si128(), high;
  if (lead <= 16) {
    low = LoadShiftedUp(data, lead);
    high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 - lead));
  } else {
    high = LoadShiftedUp(data, lead - 16);
  }
  __m256i first = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
  if constexpr (kNatural)
    first = _mm256_shuffle_epi8(first, _mm256_broadcastsi128_si256(ReverseBytes()));
  const uint8_t* next = data + 32 - lead;
  __m256i x0 = _mm256_setzero_si256(), x1 = x0, x2 = x0, x3;
  switch (regs) {
    case 4:
      x0 = first, x1 = Load<kNatural>(next), x2 = Load<kNatural>(next + 32);
      x3 = Load<kNatural>(next + 64);
      break;
    case 3:
      x1 = first, x2 = Load<kNatural>(next), x3 = Load<kNatural>(next + 32);
      break;
    case 2:
      x2 = first, x3 = Load<kNatural>(next);
      break;
    default:
      x3 = first;
  }
  if constexpr (!kNatural) {
    const int start = static_cast<int>(kCrc32StartAtEnd.at_end[head]);
    x3 = _mm256_xor_si256(x3, _mm256_set_epi32(start, 0, 0, 0, 0, 0, 0, 0));
  }
  data += head;
  length -= head;
  __m256i w;
  if (length == 0) {
    w = Fold(x3, Lanes(k, 14));
    if (regs > 1) w = _mm256_xor_si256(w, Fold(x2, Lanes(k, 12)));
    if (regs > 2) w = _mm256_xor_si256(w, Fold(x1, Lanes(k, 10)));
    if (regs > 3) w = _mm256_xor_si256(w, Fold(x0, Lanes(k, 8)));
  } else {
    const __m256i by4 = _mm256_broadcastsi128_si256(Pair(k.fold1024));
    for (; length > 0; length -= 128, data += 128) {
      x0 = _mm256_xor_si256(Fold(x0, by4), Load<kNatural>(data));
      x1 = _mm256_xor_si256(Fold(x1, by4), Load<kNatural>(data + 32));
      x2 = _mm256_xor_si256(Fold(x2, by4), Load<kNatural>(data + 64));
      x3 = _mm256_xor_si256(Fold(x3, by4), Load<kNatural>(data + 96));
    }
    w = _mm256_xor_si256(_mm256_xor_si256(Fold(x0, Lanes(k, 8)), Fold(x1, Lanes(k, 10))),
                         _mm256_xor_si256(Fold(x2, Lanes(k, 12)), Fold(x3, Lanes(k, 14))));
  }
  return _mm_xor_si128(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
}

}  // namespace

SIRO_CRC_TARGET_256 uint16_t Crc16Clmul256(const uint8_t* data, size_t length) {
  if (length <= 16) return Crc16OneLane(LoadLastLane(data, length), length);
  return Crc16Reduce(FoldMessage<true>(data, length));
}

SIRO_CRC_TARGET_256 uint32_t Crc32Clmul256(const uint8_t* data, size_t length) {
  if (length <= 16) return Crc32OneLane(LoadLastLane(data, length), length);
  return Crc32Reduce(FoldMessage<false>(data, length));
}

}  // namespace siro::crc

#endif
