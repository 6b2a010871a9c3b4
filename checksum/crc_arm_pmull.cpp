// The AArch64 carry-less-multiply kernels (PMULL, 64 x 64 -> 128 bits): four 128-bit registers of
// one lane each, the same folds and reductions as the 128-bit x86 kernels.
#if defined(__aarch64__)

#include <arm_neon.h>

#include <cstring>

#include "checksum/crc.h"
#include "checksum/crc_fold.h"

#if defined(__clang__)
// PMULL is enabled per function, so the rest of the program still builds for processors without
// it; the two compilers spell the feature differently.
#define SIRO_CRC_TARGET_PMULL __attribute__((target("aes")))
#else
#define SIRO_CRC_TARGET_PMULL __attribute__((target("+crypto")))
#endif
// A forced inline needs a caller with the same target, so functions using these helpers carry
// SIRO_CRC_TARGET_PMULL too.
#define SIRO_CRC_INLINE_PMULL SIRO_CRC_TARGET_PMULL __attribute__((always_inline)) inline

namespace siro::crc {

namespace {

using Vec = uint8x16_t;

SIRO_CRC_INLINE_PMULL Vec Xor(Vec a, Vec b) {
  return veorq_u8(a, b);
}

SIRO_CRC_INLINE_PMULL uint64_t Half(Vec v, int which) {
  // The lane index of vgetq_lane_u64 must be a compile-time constant, hence two calls instead of
  // passing which.
  return which == 0 ? vgetq_lane_u64(vreinterpretq_u64_u8(v), 0)
                    : vgetq_lane_u64(vreinterpretq_u64_u8(v), 1);
}

SIRO_CRC_INLINE_PMULL Vec Product(uint64_t a, uint64_t b) {
  return vreinterpretq_u8_p128(vmull_p64(static_cast<poly64_t>(a), static_cast<poly64_t>(b)));
}

// Bytes n.. of v moved down to the start, zeros after them (x86's byte shift right).
template <int n>
SIRO_CRC_INLINE_PMULL Vec ShiftDown(Vec v) {
  return vextq_u8(v, vdupq_n_u8(0), n);
}

SIRO_CRC_INLINE_PMULL Vec ReverseBytes(Vec v) {
  // Reverses the bytes within each half, then swaps the halves. The first message byte ends up on
  // top, so half 1 holds the earlier bytes.
  const Vec r = vrev64q_u8(v);
  return vextq_u8(r, r, 8);
}

// A lane carried forward by the distance of its constants.
SIRO_CRC_INLINE_PMULL Vec Fold(Vec lane, const FoldPair& k) {
  return Xor(Product(Half(lane, 0), k.lo), Product(Half(lane, 1), k.hi));
}

// Barrett reduction: q estimates the quotient of w by the polynomial, and the low 16 bits of w +
// q·P are the remainder. Only bits 16..79 of w feed q, so w must stay below x^80.
SIRO_CRC_INLINE_PMULL uint16_t Crc16Reduce(Vec w) {
  const Vec a = ShiftDown<2>(w);
  // The multiplier has 64 bits; the XOR with a adds the product by its x^64 term.
  const Vec q = Xor(a, ShiftDown<8>(Product(Half(a, 0), kCrc16Fold.mu)));
  const Vec r = Xor(w, Product(Half(q, 0), kCrc16Fold.poly));
  return vgetq_lane_u16(vreinterpretq_u16_u8(r), 0);
}

// The reflected counterpart, with the remainder in the top word. Word 0 of w is never read, which
// Crc32Pmull relies on: its ShiftDown<4>(lane) leaves stray message bytes there.
SIRO_CRC_INLINE_PMULL uint32_t Crc32Reduce(Vec w) {
  const Vec a = ShiftDown<4>(w);
  const uint64x2_t t = vreinterpretq_u64_u8(Product(Half(a, 0), kCrc32Fold.mu));
  // A product of two reflected 64-bit values sits one bit low, hence the shift by 1. It works on
  // each half separately, which is enough because only the low half of q is used.
  const Vec q = Xor(a, vreinterpretq_u8_u64(vshlq_n_u64(t, 1)));
  const Vec r = Product(Half(q, 0), kCrc32Fold.poly);
  return vgetq_lane_u32(vreinterpretq_u32_u8(w), 3) ^ vgetq_lane_u32(vreinterpretq_u32_u8(r), 2);
}

SIRO_CRC_INLINE_PMULL Vec Combine(uint64_t lo, uint64_t hi) {
  return vreinterpretq_u8_u64(vcombine_u64(vcreate_u64(lo), vcreate_u64(hi)));
}

// The last 1..16 bytes of a message at the end of a lane, zeros before them (loads stay inside
// the message).
SIRO_CRC_INLINE_PMULL Vec LoadLastLane(const uint8_t* data, size_t length) {
  if (length == 16) return vld1q_u8(data);
  uint64_t lo = 0, hi;
  // For length 11, hi takes bytes 3..10 and lo takes bytes 0..7 shifted up by 40 bits, which
  // leaves bytes 0..2 at its top. Length 8 skips lo, as a shift by 64 would be undefined.
  if (length >= 8) {
    std::memcpy(&hi, data + length - 8, 8);
    if (length > 8) {
      std::memcpy(&lo, data, 8);
      lo <<= 8 * (16 - length);
    }
  } else if (length >= 4) {
    // The two loads may overlap, but the shared bytes land in the same place, so OR is harmless:
    // for length 5, bytes 1..3 come from both.
    uint32_t first, last;
    std::memcpy(&first, data, 4);
    std::memcpy(&last, data + length - 4, 4);
    hi = (uint64_t{last} << 32) | (uint64_t{first} << (8 * (8 - length)));
  } else {
    // Needs length >= 1.
    hi = uint64_t{data[length - 1]} << 56;
    if (length >= 2) hi |= uint64_t{data[length - 2]} << 48;
    if (length == 3) hi |= uint64_t{data[0]} << 40;
  }
  return Combine(lo, hi);
}

// The first 16 bytes of a message moved up by lead (0..15) bytes, zeros below them.
SIRO_CRC_INLINE_PMULL Vec LoadShiftedUp(const uint8_t* data, size_t lead) {
  alignas(16) static constexpr uint8_t kShift[32] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                                     0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                                     0,    1,    2,    3,    4,    5,    6,    7,
                                                     8,    9,    10,   11,   12,   13,   14,   15};
  // The table lookup gives zero for an index of 0x80. With lead 12 the window is twelve 0x80 and
  // then 0..3, so bytes 0..3 land at 12..15. All 16 bytes at data are read, whatever lead is.
  return vqtbl1q_u8(vld1q_u8(data), vld1q_u8(kShift + 16 - lead));
}

template <bool kNatural>
SIRO_CRC_INLINE_PMULL Vec Load(const uint8_t* p) {
  Vec v = vld1q_u8(p);
  if constexpr (kNatural) v = ReverseBytes(v);
  return v;
}

// W of crc_fold.h for 17 bytes or more, as in crc_x86_clmul128.cpp.
template <bool kNatural>
SIRO_CRC_TARGET_PMULL Vec FoldMessage(const uint8_t* data, size_t length) {
  const FoldConstants& k = kNatural ? kCrc16Fold : kCrc32Fold;
  // The head takes 1..64 bytes so that whole 64-byte blocks remain. For length 100, head is 36,
  // regs 3 and lead 12: x1 gets 4 bytes, x2 and x3 16 each, and 64 bytes are left.
  const size_t head = (length - 1) % 64 + 1;
  const size_t regs = (head + 15) / 16;
  const size_t lead = 16 * regs - head;
  Vec first = LoadShiftedUp(data, lead);
  if constexpr (kNatural) first = ReverseBytes(first);
  const uint8_t* next = data + 16 - lead;
  Vec x0 = vdupq_n_u8(0), x1 = x0, x2 = x0, x3;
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
    // The start register enters as a constant chosen by head and XORed into the head's last four
    // bytes, so a head shorter than 4 bytes needs no special case. CRC-16 starts at 0 and needs
    // none.
    const uint32x4_t start = vsetq_lane_u32(kCrc32StartAtEnd.at_end[head], vdupq_n_u32(0), 3);
    x3 = Xor(x3, vreinterpretq_u8_u32(start));
  }
  data += head;
  length -= head;
  // Without further blocks, the registers the head left at zero are skipped, as they add nothing.
  if (length == 0) {
    Vec w = Fold(x3, k.lanes[15]);
    if (regs > 1) w = Xor(w, Fold(x2, k.lanes[14]));
    if (regs > 2) w = Xor(w, Fold(x1, k.lanes[13]));
    if (regs > 3) w = Xor(w, Fold(x0, k.lanes[12]));
    return w;
  }
  for (; length > 0; length -= 64, data += 64) {
    // Each register moves 64 bytes ahead, onto the lane in the same position of the next block.
    x0 = Xor(Fold(x0, k.fold512), Load<kNatural>(data));
    x1 = Xor(Fold(x1, k.fold512), Load<kNatural>(data + 16));
    x2 = Xor(Fold(x2, k.fold512), Load<kNatural>(data + 32));
    x3 = Xor(Fold(x3, k.fold512), Load<kNatural>(data + 48));
  }
  return Xor(Xor(Fold(x0, k.lanes[12]), Fold(x1, k.lanes[13])),
             Xor(Fold(x2, k.lanes[14]), Fold(x3, k.lanes[15])));
}

}  // namespace

SIRO_CRC_TARGET_PMULL uint16_t Crc16Pmull(const uint8_t* data, size_t length) {
  if (length <= 16) {
    // Zeros before the message don't change a remainder that starts at 0, so no length correction
    // is needed.
    const Vec lane = ReverseBytes(LoadLastLane(data, length));
    const Vec w = Xor(Product(Half(lane, 1), kCrc16Fold.lanes[15].hi),
                      Combine(Half(lane, 0), 0));  // H·(x^64 mod P) + L
    return Crc16Reduce(w);
  }
  return Crc16Reduce(FoldMessage<true>(data, length));
}

SIRO_CRC_TARGET_PMULL uint32_t Crc32Pmull(const uint8_t* data, size_t length) {
  if (length <= 16) {
    const uint32x4_t start = vsetq_lane_u32(kCrc32StartAtEnd.at_end[length], vdupq_n_u32(0), 3);
    const Vec lane = Xor(LoadLastLane(data, length), vreinterpretq_u8_u32(start));
    // H·(x^96 mod P) + L·x^32, as in crc_x86.h.
    return Crc32Reduce(Xor(Product(Half(lane, 0), kCrc32Fold.lanes[15].lo), ShiftDown<4>(lane)));
  }
  return Crc32Reduce(FoldMessage<false>(data, length));
}

}  // namespace siro::crc

#endif
