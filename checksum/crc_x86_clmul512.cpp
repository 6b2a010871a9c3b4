// The 512-bit carry-less-multiply kernels (VPCLMULQDQ, AVX-512 F/BW/VL): four registers of four
// lanes each. Masked loads, which do not fault on the bytes they leave out, read a first window
// that starts before the message.
#if defined(__x86_64__) || defined(__i386__)

#include "checksum/crc_x86.h"

// GCC 12 takes the deliberately undefined registers inside its own AVX-512 intrinsics for
// uninitialised values.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace siro::crc {

namespace {

using namespace x86;

// The address count bytes before p, for a masked load that leaves those bytes out.
inline const void* Before(const uint8_t* p, size_t count) {
  return reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(p) - count);
}

template <bool kNatural>
SIRO_CRC_TARGET_512 inline __m512i Natural(__m512i v) {
  if constexpr (kNatural) v = _mm512_shuffle_epi8(v, _mm512_broadcast_i32x4(ReverseBytes()));
  return v;
}

template <bool kNatural>
SIRO_CRC_TARGET_512 inline __m512i Load(const uint8_t* p) {
  return Natural<kNatural>(_mm512_loadu_si512(p));
}

SIRO_CRC_TARGET_512 inline __m512i Fold(__m512i x, __m512i pairs) {
  return _mm512_xor_si512(_mm512_clmulepi64_epi128(x, pairs, 0x00),
                          _mm512_clmulepi64_epi128(x, pairs, 0x11));
}

// x folded by pairs, with more XORed in: one three-way XOR.
SIRO_CRC_TARGET_512 inline __m512i FoldInto(__m512i x, __m512i pairs, __m512i more) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, pairs, 0x00),
                                   _mm512_clmulepi64_epi128(x, pairs, 0x11), more, 0x96);
}

SIRO_CRC_TARGET_512 inline __m512i Lanes(const FoldConstants& k, size_t m) {
  return _mm512_load_si512(&k.lanes[m]);
}

// W of crc_fold.h for 17..32 bytes: two lanes.
template <bool kNatural>
SIRO_CRC_TARGET_512 __m128i FoldTwoLanes(const uint8_t* data, size_t length) {
  const FoldConstants& k = kNatural ? kCrc16Fold : kCrc32Fold;
  const size_t lead = 32 - length;
  __m256i x = lead == 0 ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data))
                        : _mm256_maskz_loadu_epi8(~0u << lead, Before(data, lead));
  if constexpr (kNatural) x = _mm256_shuffle_epi8(x, _mm256_broadcastsi128_si256(ReverseBytes()));
  if constexpr (!kNatural)
    x = _mm256_mask_xor_epi32(x, 0x80, x,
                              _mm256_set1_epi32(static_cast<int>(kCrc32StartAtEnd.at_end[length])));
  const __m256i pairs = _mm256_load_si256(reinterpret_cast<const __m256i*>(&k.lanes[14]));
  const __m256i w = _mm256_xor_si256(_mm256_clmulepi64_epi128(x, pairs, 0x00),
                                     _mm256_clmulepi64_epi128(x, pairs, 0x11));
  return _mm_xor_si128(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
}

// W for 33 bytes or more: a first window of four registers with the first 1..256 bytes at its
// end, then whole windows of 256 bytes.
template <bool kNatural>
SIRO_CRC_TARGET_512 __m128i FoldMessage(const uint8_t* data, size_t length) {
  const FoldConstants& k = kNatural ? kCrc16Fold : kCrc32Fold;
  const size_t head = (length - 1) % 256 + 1;
  const size_t regs = (head + 63) / 64;  // registers of the first window that hold bytes
  const size_t lead = 64 * regs - head;
  // The first of them is loaded under a mask from before the message (a plain load is cheaper
  // where it starts with the message), the others whole.
  const __m512i first =
      Natural<kNatural>(lead == 0 ? _mm512_loadu_si512(data)
                                  : _mm512_maskz_loadu_epi8(~0ull << lead, Before(data, lead)));
  const uint8_t* next = data + 64 - lead;
  __m512i x0 = _mm512_setzero_si512(), x1 = x0, x2 = x0, x3;
  switch (regs) {
    case 4:
      x0 = first, x1 = Load<kNatural>(next), x2 = Load<kNatural>(next + 64);
      x3 = Load<kNatural>(next + 128);
      break;
    case 3:
      x1 = first, x2 = Load<kNatural>(next), x3 = Load<kNatural>(next + 64);
      break;
    case 2:
      x2 = first, x3 = Load<kNatural>(next);
      break;
    default:
      x3 = first;
  }
  if constexpr (!kNatural) {
    const int start = static_cast<int>(kCrc32StartAtEnd.at_end[head]);
    x3 = _mm512_mask_xor_epi32(x3, 0x8000, x3, _mm512_set1_epi32(start));
  }
  data += head;
  length -= head;
  __m512i w;
  if (length == 0) {
    w = Fold(x3, Lanes(k, 12));
    if (regs > 1) w = FoldInto(x2, Lanes(k, 8), w);
    if (regs > 2) w = FoldInto(x1, Lanes(k, 4), w);
    if (regs > 3) w = FoldInto(x0, Lanes(k, 0), w);
  } else {
    const __m512i by4 = _mm512_broadcast_i32x4(Pair(k.fold2048));
    for (; length > 0; length -= 256, data += 256) {
      x0 = FoldInto(x0, by4, Load<kNatural>(data));
      x1 = FoldInto(x1, by4, Load<kNatural>(data + 64));
      x2 = FoldInto(x2, by4, Load<kNatural>(data + 128));
      x3 = FoldInto(x3, by4, Load<kNatural>(data + 192));
    }
    w = FoldInto(x3, Lanes(k, 12),
                 FoldInto(x2, Lanes(k, 8), FoldInto(x1, Lanes(k, 4), Fold(x0, Lanes(k, 0)))));
  }
  const __m256i y = _mm256_xor_si256(_mm512_castsi512_si256(w), _mm512_extracti64x4_epi64(w, 1));
  return _mm_xor_si128(_mm256_castsi256_si128(y), _mm256_extracti128_si256(y, 1));
}

// One lane of 1..16 bytes, loaded in place.
SIRO_CRC_TARGET_512 inline __m128i LoadLane(const uint8_t* data, size_t length) {
  if (length == 16) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));  // cheaper
  const size_t lead = 16 - length;
  return _mm_maskz_loadu_epi8(static_cast<__mmask16>(0xFFFFu << lead), Before(data, lead));
}

}  // namespace

SIRO_CRC_TARGET_512 uint16_t Crc16Clmul512(const uint8_t* data, size_t length) {
  if (length <= 16) return Crc16OneLane(LoadLane(data, length), length);
  if (length <= 32) return Crc16Reduce(FoldTwoLanes<true>(data, length));
  return Crc16Reduce(FoldMessage<true>(data, length));
}

SIRO_CRC_TARGET_512 uint32_t Crc32Clmul512(const uint8_t* data, size_t length) {
  if (length <= 16) return Crc32OneLane(LoadLane(data, length), length);
  if (length <= 32) return Crc32Reduce(FoldTwoLanes<false>(data, length));
  return Crc32Reduce(FoldMessage<false>(data, length));
}

}  // namespace siro::crc

#endif
