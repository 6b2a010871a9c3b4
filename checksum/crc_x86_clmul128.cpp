// The 128-bit carry-less-multiply kernels (PCLMULQDQ, SSE4.1): four registers of one lane each.
#if defined(__x86_64__) || defined(__i386__)

#include "checksum/crc_x86.h"

namespace siro::crc {

namespace {

using namespace x86;

template <bool kNatural>
SIRO_CRC_INLINE_128 __m128i Load(const uint8_t* p) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  if constexpr (kNatural) v = _mm_shuffle_epi8(v, ReverseBytes());
  return v;
}

// The XOR of all lanes of a message of 17 bytes or more, each folded to the end (W of
// crc_fold.h). The first window of four registers holds the first 1..64 bytes at its end, zeros
// before them; every later window is 64 whole bytes, folded in by the main loop.
template <bool kNatural>
SIRO_CRC_TARGET_128 __m128i FoldMessage(const uint8_t* data, size_t length) {
  const FoldConstants& k = kNatural ? kCrc16Fold : kCrc32Fold;
  const size_t head = (length - 1) % 64 + 1;
  const size_t regs = (head + 15) / 16;  // registers of the first window that hold bytes
  const size_t lead = 16 * regs - head;
  // The first of them is the first 16 bytes moved up, the others are read in place.
  __m128i first = LoadShiftedUp(data, lead);
  if constexpr (kNatural) first = _mm_shuffle_epi8(first, ReverseBytes());
  const uint8_t* next = data + 16 - lead;
  __m128i x0 = _mm_setzero_si128(), x1 = x0, x2 = x0, x3;
  switch (regs) {
    case 4:
      x0 = first, x1 = Load<kNatural>(next), x2 = Load<kNatural>(next + 16);
      x3 = Load<kNatural>(next + 32);
      break;
    case 3:
      x1 = first, x2 = Load<kNatural>(next), x3 = Load<kNatural>(next + 16);
      break;
    case 2:
      x2 = first, x3 = Load<kNatural>(next);
      break;
    default:
      x3 = first;
  }
  if constexpr (!kNatural) {
    const int start = static_cast<int>(kCrc32StartAtEnd.at_end[head]);
    x3 = _mm_xor_si128(x3, _mm_set_epi32(start, 0, 0, 0));
  }
  data += head;
  length -= head;
  if (length == 0) {
    __m128i w = Fold(x3, Pair(k.lanes[15]));
    if (regs > 1) w = _mm_xor_si128(w, Fold(x2, Pair(k.lanes[14])));
    if (regs > 2) w = _mm_xor_si128(w, Fold(x1, Pair(k.lanes[13])));
    if (regs > 3) w = _mm_xor_si128(w, Fold(x0, Pair(k.lanes[12])));
    return w;
  }
  const __m128i by4 = Pair(k.fold512);
  for (; length > 0; length -= 64, data += 64) {
    x0 = _mm_xor_si128(Fold(x0, by4), Load<kNatural>(data));
    x1 = _mm_xor_si128(Fold(x1, by4), Load<kNatural>(data + 16));
    x2 = _mm_xor_si128(Fold(x2, by4), Load<kNatural>(data + 32));
    x3 = _mm_xor_si128(Fold(x3, by4), Load<kNatural>(data + 48));
  }
  return _mm_xor_si128(_mm_xor_si128(Fold(x0, Pair(k.lanes[12])), Fold(x1, Pair(k.lanes[13]))),
                       _mm_xor_si128(Fold(x2, Pair(k.lanes[14])), Fold(x3, Pair(k.lanes[15]))));
}

}  // namespace

SIRO_CRC_TARGET_128 uint16_t Crc16Clmul128(const uint8_t* data, size_t length) {
  if (length <= 16) return Crc16OneLane(LoadLastLane(data, length), length);
  return Crc16Reduce(FoldMessage<true>(data, length));
}

SIRO_CRC_TARGET_128 uint32_t Crc32Clmul128(const uint8_t* data, size_t length) {
  if (length <= 16) return Crc32OneLane(LoadLastLane(data, length), length);
  return Crc32Reduce(FoldMessage<false>(data, length));
}

}  // namespace siro::crc

#endif
