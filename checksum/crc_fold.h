// Constants of the carry-less-multiply kernels, derived at compile time from the polynomials.
//
// A 16-byte lane of message, read as a polynomial A of degree < 128 and followed by D more bits
// of message, contributes A·x^D. With A = H·x^64 + L (its two halves),
//   A·x^D ≡ H·(x^(D+64) mod P) + L·(x^D mod P)   (mod P),
// two carry-less products of a 64-bit half with a constant of degree < 32, whose sum (at most
// 96 bits) stands for the whole lane. The kernels fold every lane forward like this: by the width
// of their four registers inside the main loop, and at the end straight to the end of the
// message, so that the XOR of all lanes is one value W congruent to the whole message; a Barrett
// reduction then takes W mod P in two more products.
//
// CRC-16 works on the polynomial in its natural order: each lane is byte-reversed on loading,
// so that bit e of the register is the coefficient of x^e, and W ≡ M (mod P), the message itself.
// CRC-32 works reflected, as the bytes lie: bit t of a lane is the coefficient of x^(127-t). A
// carry-less product of two such halves comes out one place short (x^126 at bit 0), so its
// constants are x^(D+63) and x^(D-1); its distances are counted to 32 bits past the end, which
// gives W ≡ M·x^32 (mod P), the register of the definition.
#pragma once

#include <cstdint>

namespace siro::crc {

// Polynomials over GF(2) of degree < 64: bit e is the coefficient of x^e.
constexpr uint64_t kPoly16 = 0x11021;      // x^16 + x^12 + x^5 + 1
constexpr uint64_t kPoly32 = 0x104C11DB7;  // the CRC-32 polynomial (0xEDB88320 reflected)

// x^e mod p, p of degree deg; e may be negative (x is invertible because p(0) = 1).
constexpr uint64_t XPowMod(int64_t e, uint64_t p, int deg) {
  uint64_t r = 1;
  for (; e > 0; --e) {
    r <<= 1;
    if ((r >> deg) & 1) r ^= p;
  }
  for (; e < 0; ++e) {
    if (r & 1) r ^= p;
    r >>= 1;
  }
  return r;
}

// a·b mod p, both of degree < deg.
constexpr uint64_t MulMod(uint64_t a, uint64_t b, uint64_t p, int deg) {
  uint64_t r = 0;
  for (int e = deg - 1; e >= 0; --e) {
    r <<= 1;
    if ((r >> deg) & 1) r ^= p;
    if ((b >> e) & 1) r ^= a;
  }
  return r;
}

// The quotient floor(x^k / p), less its top term x^(k - deg) when that is x^64 or more.
constexpr uint64_t XPowQuotient(int k, uint64_t p, int deg) {
  uint64_t q = 0;
  uint64_t r = 1;
  for (int j = 0; j < k; ++j) {
    q <<= 1;
    r <<= 1;
    if ((r >> deg) & 1) {
      r ^= p;
      q |= 1;
    }
  }
  return q;
}

constexpr uint64_t BitReverse64(uint64_t v) {
  uint64_t r = 0;
  for (int i = 0; i < 64; ++i) r |= ((v >> i) & 1) << (63 - i);
  return r;
}

// The two constants of one fold, in the order of the register halves they multiply.
struct alignas(16) FoldPair {
  uint64_t lo;
  uint64_t hi;
};

struct alignas(64) FoldConstants {
  // lanes[m] folds a lane that is followed by 15 - m more lanes up to the end of the message;
  // the last n lanes of a message take lanes[16 - n .. 15] in order.
  FoldPair lanes[16];
  FoldPair fold512;   // four 128-bit registers forward
  FoldPair fold1024;  // four 256-bit registers
  FoldPair fold2048;  // four 512-bit registers
  uint64_t mu;        // floor(x^k / P) less x^64, k = 96 (CRC-32) or 80 (CRC-16)
  uint64_t poly;      // P, in the form the final product needs
};

// Natural order: the low half of a lane is L.
constexpr FoldPair Crc16Fold(int64_t distance) {
  return {XPowMod(distance, kPoly16, 16), XPowMod(distance + 64, kPoly16, 16)};
}

// Reflected: the low half of a lane is H, and each 64-bit half reads bit i as x^(63-i).
constexpr FoldPair Crc32Fold(int64_t distance) {
  return {BitReverse64(XPowMod(distance + 63, kPoly32, 32)),
          BitReverse64(XPowMod(distance - 1, kPoly32, 32))};
}

constexpr FoldConstants MakeCrc16Constants() {
  FoldConstants c{};
  for (int m = 0; m < 16; ++m) c.lanes[m] = Crc16Fold(128 * (15 - m));
  c.fold512 = Crc16Fold(512);
  c.fold1024 = Crc16Fold(1024);
  c.fold2048 = Crc16Fold(2048);
  c.mu = XPowQuotient(80, kPoly16, 16);
  c.poly = kPoly16;
  return c;
}

constexpr FoldConstants MakeCrc32Constants() {
  FoldConstants c{};
  for (int m = 0; m < 16; ++m) c.lanes[m] = Crc32Fold(32 + 128 * (15 - m));
  c.fold512 = Crc32Fold(512);
  c.fold1024 = Crc32Fold(1024);
  c.fold2048 = Crc32Fold(2048);
  c.mu = BitReverse64(XPowQuotient(96, kPoly32, 32));
  c.poly = BitReverse64(kPoly32) >> 31;  // bit j is the coefficient of x^(32-j)
  return c;
}

inline constexpr FoldConstants kCrc16Fold = MakeCrc16Constants();
inline constexpr FoldConstants kCrc32Fold = MakeCrc32Constants();

// The CRC-32 start value, moved to the end of a first window of h message bytes: XORed into the
// window's last four bytes it adds what 0xFFFFFFFF XORed into the first four bytes would (or,
// for h < 4, into bytes the window does not hold), I·x^(8h-32) mod P, reflected.
struct Crc32StartTable {
  uint32_t at_end[257];
};

constexpr Crc32StartTable MakeCrc32StartTable() {
  Crc32StartTable t{};
  for (int h = 0; h <= 256; ++h) {
    uint64_t v = MulMod(0xFFFFFFFFu, XPowMod(8 * h - 32, kPoly32, 32), kPoly32, 32);
    t.at_end[h] = static_cast<uint32_t>(BitReverse64(v) >> 32);
  }
  return t;
}

inline constexpr Crc32StartTable kCrc32StartAtEnd = MakeCrc32StartTable();

}  // namespace siro::crc
