// The portable kernels: eight bytes a step through tables of the byte table's powers.
//
// CRC-32 is the usual slicing-by-8 of the reflected register: with the register XORed into the
// first four bytes, byte i of the eight contributes table_(7-i)[b], the byte followed by 7 - i
// zero bytes. CRC-16 keeps the remainder of the message itself: eight bytes B move the register
// R to (R·x^64 + B) mod P = ((R·x^48 + B_0..5)·x^16 + B_6..7) mod P, eight look-ups of
// table_k[v] = v·x^(16+8k) mod P for the two bytes of R and the first six of B; the last two
// bytes enter the remainder as they are.
#include "checksum/crc.h"

namespace siro::crc {

namespace {

// Plain arrays, indexed with constant offsets from one base.
struct Crc16Slices {
  uint16_t t[8][256];
};
struct Crc32Slices {
  uint32_t t[8][256];
};

constexpr Crc16Slices MakeCrc16Slices() {
  Crc16Slices s{};
  auto& t = s.t;
  for (uint32_t v = 0; v < 256; ++v) {
    uint32_t r = v << 8;  // v·x^8; eight steps give v·x^16, eight more each next table
    for (int k = 0; k < 8; ++k) {
      for (int bit = 0; bit < 8; ++bit) r = (r & 0x8000u) ? (r << 1) ^ 0x1021u : r << 1;
      t[k][v] = static_cast<uint16_t>(r);
      r &= 0xFFFFu;
    }
  }
  return s;
}

constexpr Crc32Slices MakeCrc32Slices() {
  Crc32Slices s{};
  auto& t = s.t;
  for (uint32_t v = 0; v < 256; ++v) {
    uint32_t r = v;
    for (int k = 0; k < 8; ++k) {
      for (int bit = 0; bit < 8; ++bit) r = (r & 1u) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
      t[k][v] = r;
    }
  }
  return s;
}

constexpr auto kCrc16Slices = MakeCrc16Slices();
constexpr auto kCrc32Slices = MakeCrc32Slices();

}  // namespace

uint16_t Crc16SliceUpdate(uint16_t crc, const uint8_t* data, size_t length) {
  const auto& t = kCrc16Slices.t;
  uint32_t r = crc;
  for (; length >= 8; length -= 8, data += 8) {
    // A tree of XORs rather than a chain: the eight look-ups do not wait for one another.
    const uint32_t a = uint32_t{t[7][r >> 8]} ^ t[6][r & 0xFFu];
    const uint32_t b = uint32_t{t[5][data[0]]} ^ t[4][data[1]];
    const uint32_t c = uint32_t{t[3][data[2]]} ^ t[2][data[3]];
    const uint32_t d = uint32_t{t[1][data[4]]} ^ t[0][data[5]];
    r = ((a ^ b) ^ (c ^ d)) ^ ((uint32_t{data[6]} << 8) | data[7]);
  }
  return Crc16TableUpdate(static_cast<uint16_t>(r), data, length);
}

uint32_t Crc32SliceUpdate(uint32_t crc, const uint8_t* data, size_t length) {
  const auto& t = kCrc32Slices.t;
  for (; length >= 8; length -= 8, data += 8) {
    crc ^= data[0] | (data[1] << 8) | (data[2] << 16) | (uint32_t{data[3]} << 24);
    crc = t[7][crc & 0xFFu] ^ t[6][(crc >> 8) & 0xFFu] ^ t[5][(crc >> 16) & 0xFFu] ^
          t[4][crc >> 24] ^ t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
  }
  return Crc32TableUpdate(crc, data, length);
}

}  // namespace siro::crc
